#pragma once
// The two recorded tracks and what the computer-audio track captures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vornu {

enum class Track : std::uint8_t { Ours = 0, Theirs = 1 };

inline constexpr Track all_tracks[] = {Track::Ours, Track::Theirs};

// "ours" or "theirs": thread names, upload paths, per-track maps and folder names.
constexpr std::string_view track_word(Track t) { return t == Track::Ours ? "ours" : "theirs"; }
std::optional<Track> parse_track_word(std::string_view word);

// What the "theirs" track captures.
struct SystemAudioNone {
  bool operator==(const SystemAudioNone&) const = default;
};  // every application's sound
struct SystemAudioMeetingApp {
  bool operator==(const SystemAudioMeetingApp&) const = default;
};  // the meeting application's process tree
struct SystemAudioOutput {
  std::string endpoint_id;
  bool operator==(const SystemAudioOutput&) const = default;
};  // loopback of one output endpoint
using SystemAudioTarget = std::variant<SystemAudioNone, SystemAudioMeetingApp, SystemAudioOutput>;

// The stored setting's text: absent is none, "meeting-app", "output:<id>"; anything else
// (and anything over 600 bytes) is invalid and gives no value.
std::optional<SystemAudioTarget> parse_system_audio_source(const std::optional<std::string>& text);

}  // namespace vornu

#pragma once
// The record of one recording session and its "session.json" text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"

namespace vornu {

enum class SessionPhase : std::uint8_t { Recording = 0, Uploading = 1, Processing = 2, Done = 3, Failed = 4 };

// "recording", "uploading", "processing", "done", "failed".
std::string_view session_phase_word(SessionPhase phase);
std::optional<SessionPhase> parse_session_phase(std::string_view word);

// One speaker run; times in seconds from the start of the recording.
struct SpeakerEvent {
  double start = 0;
  double end = 0;
  std::string name;
  bool operator==(const SpeakerEvent&) const = default;
};

// Maps keyed by track word ("ours", "theirs"); std::less<> lets callers look up a string_view.
template <class T>
using TrackWordMap = std::map<std::string, T, std::less<>>;

struct SessionRecord {
  std::string id;
  std::optional<std::string> meeting_id;
  UtcTime started_at{};
  std::string server_base;
  SessionPhase phase = SessionPhase::Recording;
  // chunk number -> the service has it (false: written only)
  TrackWordMap<std::map<std::uint32_t, bool>> chunks;
  std::optional<TrackWordMap<std::uint32_t>> expected;
  std::optional<std::string> error;
  std::optional<std::string> run_id;
  std::optional<std::vector<SpeakerEvent>> speaker_events;
  std::optional<bool> speaker_events_sent;
  std::optional<std::string> stop_trigger;
  TrackWordMap<std::vector<std::uint32_t>> dropped;
  std::optional<bool> server_failed;
  std::optional<std::string> client_t0;

  bool operator==(const SessionRecord&) const = default;
};

// The whole "session.json" text. Speaker runs with a start or end that is not finite are left
// out: JSON has no such number, and one unreadable run would make the whole record unreadable.
std::string session_record_json(const SessionRecord& record);

// Reads a "session.json" text; nothing when it breaks any reading rule. Keeps keys other than
// the track words in `chunks` and `expected` (the store's load removes them).
std::optional<SessionRecord> parse_session_record(std::string_view text);

}  // namespace vornu

#pragma once
// The watch over a microphone that delivers nothing but digital silence: it warns once per
// opening of the source after 20 seconds of it, and says when sound comes back.
#include <chrono>
#include <optional>
#include <string_view>

#include "core/base/clock.hpp"

namespace vornu {

inline constexpr std::string_view dead_mic_log_target = "vornu_core::dead_mic";

struct SilenceEvent {
  enum class Kind : unsigned char { Warned, SoundAgain, Cleared } kind = Kind::Warned;
  std::chrono::nanoseconds silent{0};  // SoundAgain: the silence counted before the sound
  bool operator==(const SilenceEvent&) const = default;
};

struct SilenceWatch {
  std::chrono::nanoseconds silent_time{0};
  std::optional<MonoTime> last_seen;  // none: the watch is inactive
  bool sound_heard = false;
  bool warning_raised = false;
  bool warning_notified = false;
};

// A sample above this (as a 32-bit float) is sound.
inline constexpr float silence_peak_limit = 1e-6f;

std::optional<SilenceEvent> note_mic_packet(SilenceWatch& w, float peak, bool muted, MonoTime at);
std::optional<SilenceEvent> silence_timer_update(SilenceWatch& w, bool muted, MonoTime now);
// Arms the watch at `now`; logs the withdrawal of a raised warning itself.
void restart_silence_watch(SilenceWatch& w, std::string_view session_id, MonoTime now);
std::optional<SilenceEvent> stop_silence_watch(SilenceWatch& w);
void mark_silence_warned(SilenceWatch& w);
// The state of a new session: inactive, nothing counted, nothing notified.
void reset_silence_watch(SilenceWatch& w);
void log_silence_warning(std::string_view session_id, const SilenceEvent& event);

}  // namespace vornu

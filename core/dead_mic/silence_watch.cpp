/*
 * Counts how long an open microphone has delivered only digital silence and turns that into
 * events. Packets and plain timer ticks both advance one SilenceWatch, whose last_seen marks the
 * time already accounted for. Restarting arms it, and once sound is heard it stays quiet until the
 * next restart.
 */
#include "core/dead_mic/silence_watch.hpp"

#include "core/base/log.hpp"

namespace vornu {

using namespace std::chrono_literals;

std::optional<SilenceEvent> silence_timer_update(SilenceWatch& w, bool muted, MonoTime now) {
  if (!w.last_seen) return std::nullopt;
  auto elapsed = now > *w.last_seen ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *w.last_seen)
                                    : std::chrono::nanoseconds{0};
  // Moves forward even while muted or after sound, so that time is not counted later; an older
  // timestamp never moves it back.
  if (now > *w.last_seen) w.last_seen = now;
  if (w.sound_heard) return std::nullopt;
  // A longer step is a stalled source or a sleeping computer, not silence that was heard.
  if (!muted && elapsed <= 10s) w.silent_time += elapsed;
  // Whole seconds are compared, so 19.9 s counts as 19 and does not warn yet. The flag keeps later
  // ticks from warning again.
  if (!w.warning_raised && std::chrono::duration_cast<std::chrono::seconds>(w.silent_time).count() >= 20) {
    w.warning_raised = true;
    return SilenceEvent{SilenceEvent::Kind::Warned, {}};
  }
  return std::nullopt;
}

std::optional<SilenceEvent> note_mic_packet(SilenceWatch& w, float peak, bool muted, MonoTime at) {
  if (!w.last_seen) return std::nullopt;
  if (peak > silence_peak_limit) {
    if (at > *w.last_seen) w.last_seen = at;
    w.sound_heard = true;
    std::optional<SilenceEvent> out;
    // The event takes silent_time before it is zeroed below.
    if (w.warning_raised) out = SilenceEvent{SilenceEvent::Kind::SoundAgain, w.silent_time};
    w.warning_raised = false;
    w.silent_time = {};
    return out;
  }
  // A quiet packet is just a timer tick at the packet's own time.
  return silence_timer_update(w, muted, at);
}

void restart_silence_watch(SilenceWatch& w, std::string_view session_id, MonoTime now) {
  // Remembered before the reset, so a raised warning is still withdrawn in the log.
  // warning_notified survives a restart and is cleared by reset_silence_watch.
  bool was_raised = w.warning_raised;
  w.last_seen = now;
  w.silent_time = {};
  w.sound_heard = false;
  w.warning_raised = false;
  if (was_raised) log_silence_warning(session_id, {SilenceEvent::Kind::Cleared, {}});
}

std::optional<SilenceEvent> stop_silence_watch(SilenceWatch& w) {
  bool was_raised = w.warning_raised;
  // Without last_seen, packets and ticks are ignored until the next restart.
  w.last_seen.reset();
  w.warning_raised = false;
  if (was_raised) return SilenceEvent{SilenceEvent::Kind::Cleared, {}};
  return std::nullopt;
}

void mark_silence_warned(SilenceWatch& w) { w.warning_notified = true; }

void reset_silence_watch(SilenceWatch& w) { w = SilenceWatch{}; }

void log_silence_warning(std::string_view session_id, const SilenceEvent& event) {
  switch (event.kind) {
    case SilenceEvent::Kind::Warned:
      log::info(dead_mic_log_target, "session {}: mic: no sound for {} s (digital silence)", session_id, 20);
      break;
    case SilenceEvent::Kind::SoundAgain:
      log::info(dead_mic_log_target, "session {}: mic: sound again after the silence warning ({} s silent)",
                session_id, std::chrono::duration_cast<std::chrono::seconds>(event.silent).count());
      break;
    case SilenceEvent::Kind::Cleared:
      log::info(dead_mic_log_target, "session {}: mic: silence warning cleared (the microphone restarted or closed)",
                session_id);
      break;
  }
}

}  // namespace vornu

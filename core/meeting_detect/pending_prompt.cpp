/*
 * Manages the single slot for an open prompt in the detection state: filling it, freeing it for a
 * newer prompt, clearing it by id, and deciding when a calendar meeting may ask for it. The
 * functions change the state they are given and describe what happened through events or a bool,
 * leaving it to the caller to act on that. Seen meetings link closing and opening: a cleared
 * calendar meeting is marked so that it does not ask again.
 */
#include <algorithm>

#include "core/api/server.hpp"
#include "core/meeting_detect/detection.hpp"
#include "core/speaker_tags/meeting_time_window.hpp"

namespace vornu {

std::string_view prompt_close_reason_name(PromptCloseReason r) {
  switch (r) {
    case PromptCloseReason::TimedOut: return "TimedOut";
    case PromptCloseReason::CallEnded: return "CallEnded";
    case PromptCloseReason::Replaced: return "Replaced";
    case PromptCloseReason::Withdrawn: return "Withdrawn";
    case PromptCloseReason::RecordingStarted: return "RecordingStarted";
    case PromptCloseReason::RecordingEnded: return "RecordingEnded";
    case PromptCloseReason::SignedOut: return "SignedOut";
    case PromptCloseReason::SettingOff: return "SettingOff";
  }
  return "?";
}

// Overwrites an earlier prompt without reporting it closed; replace_pending_prompt is the step
// that frees the slot and adds that event.
PromptEvent set_pending_prompt(DetectionState& state, std::string id, bool from_mic,
                               std::optional<api::UpcomingMeeting> meeting, CallApp call_app, bool auto_start,
                               MatchReason match_reason, MonoTime opened_at) {
  PendingPrompt p;
  p.id = std::move(id);
  p.meeting = std::move(meeting);
  p.opened_at = opened_at;
  p.from_mic = from_mic;
  p.auto_start = auto_start;
  p.match_reason = match_reason;
  p.app = call_app;
  // The state gets a copy first, because the event below takes p by move.
  state.pending_prompt = p;
  return PromptEvent{auto_start ? PromptEvent::Kind::AutoStart : PromptEvent::Kind::Show, std::move(p)};
}

// True means the slot is free, whether it was empty or has just been emptied. A prompt that starts
// by itself is never replaced.
bool replace_pending_prompt(DetectionState& state, MonoTime now, std::vector<PromptEvent>& events) {
  if (!state.pending_prompt) return true;
  if (state.pending_prompt->auto_start) return false;
  // A clock that went back gives no age: too young to replace.
  if (now < state.pending_prompt->opened_at) return false;
  // Counts whole seconds: at 59.9 s the prompt still stays, at 60 s it gives way.
  if (std::chrono::floor<std::chrono::seconds>(now - state.pending_prompt->opened_at) < std::chrono::seconds(60))
    return false;
  events.push_back(PromptEvent{PromptEvent::Kind::Closed, std::nullopt, PromptCloseReason::Replaced,
                               state.pending_prompt->id});
  state.pending_prompt.reset();
  return true;
}

bool clear_pending_prompt(DetectionState& state, const std::string& id) {
  // An answer that arrives late for an earlier prompt must not close the one that took its place.
  if (!state.pending_prompt || state.pending_prompt->id != id) return false;
  auto closed = std::move(*state.pending_prompt);
  state.pending_prompt.reset();
  if (closed.meeting && !closed.auto_start && api::is_uuid_text(closed.meeting->id))
    (void)mark_meeting_seen(state, closed.meeting->id, state.clock ? state.clock->utc_now() : UtcTime{}, true);
  return true;
}

bool calendar_prompt_due(UtcTime now, const DetectionState& state, const api::UpcomingMeeting& meeting) {
  // A meeting at 10:00:00 can ask from 09:59:00 on, the same 60 s that follow_open_prompt applies
  // to a moved meeting.
  if (now < meeting.startsAt.instant - std::chrono::seconds(60)) return false;
  if (!speaker_tags::meeting_window_contains(meeting, now, state.policy)) return false;
  return std::none_of(state.seen.begin(), state.seen.end(), [&](const SeenMeeting& s) { return s.id == meeting.id; });
}

}  // namespace vornu

#pragma once
// One pass of meeting detection, every 2 seconds: the microphone watch, the call applications'
// tracks, the prompt rules, the auto-start and auto-finish decisions. Never waits; the windows
// follow from what it returns, once every detection lock is free.
#include <optional>
#include <string>
#include <vector>

#include "core/meeting_detect/detection.hpp"

namespace vornu {

struct RecordedSession {
  std::optional<std::string> session_id;
  std::optional<std::string> meeting_id;
};

struct PassInputs {
  GateFlags gates;
  RecordedSession recorded;
  bool main_window_shown = false;  // visible and not minimized; false when it cannot be asked
};

// The meeting the tray names next: the earliest still ahead or running today.
struct NextMeetingChoice {
  api::UpcomingMeeting meeting;
  std::int64_t seconds_to_start = 0;  // negative once it has started
};

struct AutoFinishFire {
  std::string session_id;
  std::optional<std::string> meeting_id;
};

struct PassOutcome {
  std::vector<PromptEvent> events;  // in the order produced
  std::optional<std::string> live_reason;
  // The tray's next meeting: none before the meetings were loaded or when signed out;
  // `next.value()` empty when no meeting is left today.
  std::optional<std::optional<NextMeetingChoice>> next;
  std::optional<AutoFinishFire> auto_finish;
  bool close_prompt_windows = false;  // an auto-start notice cleared by the auto-finish
};

// Steps 2 to 17; `day_end` gives the next local midnight after a UTC instant.
PassOutcome detection_pass_steps(Detection& d, const PassInputs& in, UtcTime (*day_end)(UtcTime));

// The parts of a pass that rule the prompt, under the detection lock.
void close_pending_prompt_if_unwanted(DetectionState& s, const GateFlags& g, bool auto_start_wanted, MonoTime now,
                                      UtcTime now_utc, std::vector<PromptEvent>& events);
bool auto_start_decision(DetectionState& s, const GateFlags& g, bool auto_start_wanted,
                         const std::vector<CallApp>& new_calls, MonoTime now, UtcTime now_utc,
                         std::vector<PromptEvent>& events);
void open_prompts(DetectionState& s, const GateFlags& g, bool auto_start_wanted, std::vector<CallApp> new_calls,
                  MonoTime now, UtcTime now_utc, std::vector<PromptEvent>& events);

}  // namespace vornu

#pragma once
// The shared object of meeting detection, as far as sign-in and the background tasks reach it:
// the signed-out mark, the refresh wake-up and the upcoming meetings that a sign-out forgets.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/upcoming.hpp"
#include "core/meeting_detect/call_app.hpp"
#include "core/runtime/sync.hpp"

namespace vornu {

// The meeting prompt that is open: a question whether to record, or the notice of a
// recording that was started automatically.
struct PendingPrompt {
  std::string id;  // "mic-{app}-{n}" or "calendar-{meeting id}"
  std::optional<api::UpcomingMeeting> meeting;  // the matched calendar meeting
  bool from_mic = false;
  bool auto_start = false;
  CallApp app = CallApp::None;
};

struct DetectionState {
  std::vector<api::UpcomingMeeting> upcoming;
  std::vector<api::LiveRecording> live_recordings;
  std::optional<PendingPrompt> pending_prompt;
};

class Detection {
 public:
  // While set, detection treats the user as signed out.
  std::atomic<bool> signed_out{false};
  std::atomic<bool> meetings_loaded{false};
  // Wakes the upcoming-meetings refresh; wake-ups coalesce into one.
  rt::Notify refresh_requested;

  // Empties the meetings and the reminders' list; each under its own lock, one after the other.
  void forget_upcoming_meetings();

  DetectionState state_snapshot() const;
  std::vector<api::UpcomingMeeting> reminder_meetings() const;
  void set_state(DetectionState s);
  void set_reminder_meetings(std::vector<api::UpcomingMeeting> meetings);
  // Runs `f` on the state under the detection lock.
  template <class F>
  auto with_state(F f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  mutable std::mutex mutex_;
  DetectionState state_;
  mutable std::mutex reminder_mutex_;
  std::vector<api::UpcomingMeeting> reminder_meetings_;
};

}  // namespace vornu

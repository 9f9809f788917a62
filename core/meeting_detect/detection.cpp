#include "core/meeting_detect/detection.hpp"

namespace vornu {

void Detection::forget_upcoming_meetings() {
  meetings_loaded.store(false);
  {
    std::lock_guard lock(mutex_);
    state_.upcoming.clear();
    state_.live_recordings.clear();
  }
  std::lock_guard lock(reminder_mutex_);
  vornu::set_reminder_meetings(reminders_, {});
}

DetectionState Detection::state_snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<api::UpcomingMeeting> Detection::reminder_meetings() const {
  std::lock_guard lock(reminder_mutex_);
  return reminders_.meetings;
}

void Detection::set_state(DetectionState s) {
  std::lock_guard lock(mutex_);
  state_ = std::move(s);
}

std::optional<PendingPrompt> Detection::pending_prompt_snapshot() const {
  std::lock_guard lock(mutex_);
  return state_.pending_prompt;
}

std::shared_ptr<const Clock> Detection::clock() const {
  {
    std::lock_guard lock(mutex_);
    if (state_.clock) return state_.clock;
  }
  static const auto system = std::make_shared<SystemClock>();
  return system;
}

void Detection::mark_app_opened() {
  auto now = clock()->monotonic_now();
  std::lock_guard lock(last_action_mutex);
  last_action = now;
}

void Detection::set_reminder_meetings(std::vector<api::UpcomingMeeting> meetings) {
  std::lock_guard lock(reminder_mutex_);
  vornu::set_reminder_meetings(reminders_, std::move(meetings));
}

void Detection::set_reminders(ReminderState s) {
  std::lock_guard lock(reminder_mutex_);
  reminders_ = std::move(s);
}

}  // namespace vornu

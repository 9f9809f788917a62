#pragma once
// The shared object of meeting detection, as far as sign-in and the background tasks reach it:
// the signed-out mark, the refresh wake-up and the upcoming meetings that a sign-out forgets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/api/upcoming.hpp"
#include "core/auto_record/policy.hpp"
#include "core/base/clock.hpp"
#include "core/meeting_detect/call_app.hpp"
#include "core/settings/settings_interfaces.hpp"
#include "core/runtime/sync.hpp"

namespace vornu {

// The meeting prompt that is open: a question whether to record, or the notice of a
// recording that was started automatically.
// How a call was matched to a calendar meeting; the word is the one of the log lines.
enum class MatchReason : std::uint8_t { Provider = 0, Span = 1, Counterpart = 2, Order = 3, None = 255 };

struct PendingPrompt {
  std::string id;  // "mic-{app}-{n}" or "calendar-{meeting id}"
  std::optional<api::UpcomingMeeting> meeting;  // the matched calendar meeting
  bool from_mic = false;
  bool auto_start = false;
  CallApp app = CallApp::None;
  MonoTime opened_at{};
  bool joined_notified = false;
  MatchReason match_reason = MatchReason::None;
};

// Why a prompt closed; the display text is the name.
enum class PromptCloseReason : std::uint8_t {
  TimedOut = 0,
  CallEnded = 1,
  Replaced = 2,
  Withdrawn = 3,
  RecordingStarted = 4,
  RecordingEnded = 5,
  SignedOut = 6,
  SettingOff = 7,
};
std::string_view prompt_close_reason_name(PromptCloseReason r);

// A change of the open prompt, applied to the prompt windows once the detection lock is free.
struct PromptEvent {
  enum class Kind : std::uint8_t { Show = 0, Refresh = 1, AutoStart = 2, Closed = 3 };
  Kind kind = Kind::Show;
  std::optional<PendingPrompt> prompt;  // Show, Refresh, AutoStart
  PromptCloseReason reason = PromptCloseReason::Replaced;  // Closed
  std::string closed_id;                                   // Closed
};

// Whether and since when the microphone watch is wanted.
struct WatchSince {
  enum class Kind : std::uint8_t { Unset, Off, OnAtStart, Since };
  Kind kind = Kind::Unset;
  MonoTime since{};  // Since
};

// One call application's hold of the microphone.
struct CallTrack {
  std::optional<MonoTime> since;
  std::optional<MonoTime> ended;
  bool armed = true;
};

struct DetectionState {
  std::vector<api::UpcomingMeeting> upcoming;
  std::vector<SeenMeeting> seen;
  std::vector<api::LiveRecording> live_recordings;
  std::optional<PendingPrompt> pending_prompt;
  WatchSince watch_since;
  auto_record::AutoRecordPolicy policy;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<SeenMeetingStore> seen_store;
  std::map<CallApp, CallTrack> calls;
  std::uint64_t mic_prompt_counter = 0;
};

// The seen list loaded (and saved back when pruning removed entries), the rest as at creation.
DetectionState detection_state_new(std::shared_ptr<const Clock> clock, std::shared_ptr<SeenMeetingStore> seen_store);

// The operations below expect the caller to hold the detection lock; they log nothing.

// Adds the meeting (or makes a seen one spent) and saves the list; false when nothing changed.
bool mark_meeting_seen(DetectionState& state, const std::string& id, UtcTime when, bool spent);
// Keeps the UUID entries of the last 48 hours, at most the newest 500; does not save.
void prune_seen_meetings(DetectionState& state);

PromptEvent set_pending_prompt(DetectionState& state, std::string id, bool from_mic,
                               std::optional<api::UpcomingMeeting> meeting, CallApp call_app, bool auto_start,
                               MatchReason match_reason, MonoTime opened_at);
// Whether a new prompt may be set now; an open question of 60 s or more is closed as replaced.
bool replace_pending_prompt(DetectionState& state, MonoTime now, std::vector<PromptEvent>& events);
// Closes the prompt with exactly this id; a calendar question's meeting becomes seen and spent.
bool clear_pending_prompt(DetectionState& state, const std::string& id);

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

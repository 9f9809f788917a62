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
#include <set>
#include <string>
#include <vector>

#include "core/api/upcoming.hpp"
#include "core/audio/mic_sessions.hpp"
#include "core/auto_record/policy.hpp"
#include "core/base/clock.hpp"
#include "core/base/screen_rect.hpp"
#include "core/meeting_detect/call_app.hpp"
#include "core/meeting_detect/reminders.hpp"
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

// Whether a calendar meeting should get its prompt now: its start less 60 s has come, its window
// is open and it is not in the seen list.
bool calendar_prompt_due(UtcTime now, const DetectionState& state, const api::UpcomingMeeting& meeting);

// What the detection pass tells the recording's call by: the recording, when the applications
// were first heard, and those that held the microphone long enough to be its call.
struct AutoFinishState {
  std::optional<std::string> session;
  std::optional<MonoTime> gone_since;
  std::map<CallApp, MonoTime> first_held;
  std::set<CallApp> call_members;
};

using WindowRect = ScreenRect;

// Where the main window was before it was moved beside a meeting, and where it was put.
struct BesideMeetingPlacement {
  std::optional<std::string> meeting_id;  // none: placed without a meeting
  std::optional<MonoTime> ended_at;
  WindowRect rect_before;
  WindowRect rect_put;
  bool was_maximized = false;
};

struct AppOpened {
  std::optional<MonoTime> opened_by_program_at;
  bool window_shown = false;
};

// The gate flags every detection pass and prompt action starts from.
struct GateFlags {
  bool signed_in = false;
  bool busy = false;
  bool consent_ok = false;
  bool notify_before_meetings = false;
  bool notify_on_calls = false;
  bool auto_start_recording = false;
  bool remind_before_meetings = false;
  bool auto_finish_recording = false;
  std::uint8_t call_apps = 0;  // bit n for CallApp n
  bool app_on(CallApp a) const {
    auto n = static_cast<unsigned>(a);
    return n < 7 && (call_apps >> n) & 1u;
  }
};

class Detection {
 public:
  // While set, detection treats the user as signed out.
  std::atomic<bool> signed_out{false};
  std::atomic<bool> meetings_loaded{false};
  // The account's recording-indicator switch as last received; on until told otherwise.
  std::atomic<bool> show_recording_indicator{true};
  // Wakes the upcoming-meetings refresh; wake-ups coalesce into one.
  rt::Notify refresh_requested;
  // Drawn once at creation; spreads the refreshes of different computers.
  std::chrono::milliseconds refresh_jitter{0};
  // The program's own process: calls are never looked for in it or below it.
  std::uint32_t own_pid = 0;
  std::shared_ptr<MicSessionsWatcher> mic_sessions;
  // The pass's copy of the microphone's holders and its index of their table, kept so that
  // reading an unchanged table allocates nothing.
  std::mutex mic_holders_mutex;
  HolderSnapshot mic_holders;                          // under mic_holders_mutex
  std::vector<const ProcessEntry*> mic_holders_index;  // under mic_holders_mutex

  // The latest start request of a recording, which detection counts as busy for a while.
  std::mutex start_request_mutex;
  std::optional<MonoTime> last_start_request;  // under start_request_mutex
  // When the program itself last brought the main window or a note forward, and whether the
  // main window showed at the previous pass.
  std::mutex last_action_mutex;
  std::optional<MonoTime> last_action;  // under last_action_mutex
  bool window_shown = false;            // under last_action_mutex
  std::mutex refresh_time_mutex;
  std::optional<MonoTime> last_refresh_started;  // under refresh_time_mutex
  std::mutex active_apps_mutex;
  std::set<CallApp> active_apps;  // under active_apps_mutex
  std::mutex hold_state_mutex;
  std::uint8_t hold_state = 255;  // under hold_state_mutex: 0 no live meeting, 1 live, 2 nothing recorded
  std::mutex auto_finish_mutex;
  AutoFinishState auto_finish;  // under auto_finish_mutex
  std::mutex beside_meeting_mutex;
  std::optional<BesideMeetingPlacement> beside_meeting;  // under beside_meeting_mutex

  // Empties the meetings and the reminders' list; each under its own lock, one after the other.
  void forget_upcoming_meetings();

  DetectionState state_snapshot() const;
  std::optional<PendingPrompt> pending_prompt_snapshot() const;
  std::vector<api::UpcomingMeeting> reminder_meetings() const;
  void set_state(DetectionState s);
  // Under the reminders' lock.
  void set_reminder_meetings(std::vector<api::UpcomingMeeting> meetings);
  void set_reminders(ReminderState s);
  template <class F>
  auto with_reminders(F f) {
    std::lock_guard lock(reminder_mutex_);
    return f(reminders_);
  }
  // Stamps the program's own bringing forward of the main window or a note.
  void mark_app_opened();
  // The detection state's clock (the system's when none is set).
  std::shared_ptr<const Clock> clock() const;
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
  ReminderState reminders_;
};

}  // namespace vornu

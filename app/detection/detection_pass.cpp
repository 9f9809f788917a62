/*
 * Runs one round of meeting detection and carries out its results. run_detection_pass collects the
 * gate flags, the recorded session and the main window's visibility, hands them to the core pass,
 * then applies the prompt events and refreshes the tray, the reminders and the helper windows.
 * Between rounds the state lives in state::Detection, where each shared field has its own mutex,
 * held only briefly and not across window calls. The ages of requests and placements are measured
 * on the detection clock, so stamps must come from that clock too.
 */
#include "app/detection/detection_pass.hpp"

#include <algorithm>
#include <ctime>

#include "app/windows/main_window.hpp"
#include "app/detection/muted_hint.hpp"
#include "app/detection/next_meeting.hpp"
#include "app/detection/presence.hpp"
#include "app/windows/tray.hpp"
#include "app/detection/prompt.hpp"
#include "app/detection/reminders.hpp"
#include "app/shell/services.hpp"
#include "app/shell/state.hpp"
#include "app/windows/window.hpp"
#include "core/system/calendar_time.hpp"
#include "core/base/log.hpp"
#include "core/meeting_detect/detection_pass.hpp"
#include "core/recorder/recorder.hpp"
#include "core/speaker_tags/window_placement.hpp"
#include "core/system/calendar_time.hpp"

namespace vornu::app {
namespace {

constexpr std::string_view target = "vornu::prompt";

// Younger than `limit` whole seconds; an instant after now counts as young.
bool younger_than(MonoTime since, MonoTime now, std::int64_t limit) {
  if (since > now) return true;
  // With a limit of 10, an age of 9.9 seconds floors to 9 and is young, while exactly 10 seconds
  // is not.
  return std::chrono::floor<std::chrono::seconds>(now - since).count() < limit;
}

// A visibility or minimized query that fails counts as not shown.
bool window_shown(const std::shared_ptr<shell::Window>& w) {
  if (!w) return false;
  auto visible = w->is_visible();
  auto minimized = w->is_minimized();
  return visible && *visible && minimized && !*minimized;
}

// Step 20: the main window goes back where it was once its recording is over and it shows.
void restore_main_window(const shell::App& app, state::Detection& d, const state::AppState& st,
                         const std::optional<std::string>& recorded_meeting) {
  const auto now = d.clock()->monotonic_now();
  BesideMeetingPlacement placed;
  {
    // Decides under the lock whether the stay beside the meeting is over, then works on a copy so
    // that the window calls run without it.
    std::lock_guard lock(d.beside_meeting_mutex);
    if (!d.beside_meeting) return;
    auto& b = *d.beside_meeting;
    // Uploads still retrying after the meeting do not keep the window beside it.
    const bool recording = st.recorder_link && state::recording_flag(st.recorder_link->busy_flags());
    if (!recording) {
      if (!b.ended_at) b.ended_at = now;
    } else if (!b.ended_at) {
      // The recording still belongs to the placement if no meeting was noted or the ids match. A
      // recording of another meeting ends the stay just as silence does.
      if (!b.meeting_id || recorded_meeting == b.meeting_id) return;
      b.ended_at = now;
    }
    placed = b;
  }
  // Takes the mutex itself, so it must not be called while the lock above is held.
  auto clear = [&] {
    std::lock_guard lock(d.beside_meeting_mutex);
    d.beside_meeting.reset();
  };
  auto w = app->window(window::main_label);
  if (!w) return clear();
  if (!window_shown(w)) {
    // A hidden window is looked at again on each pass; after 1800 seconds from the end the
    // placement is dropped.
    if (placed.ended_at && !younger_than(*placed.ended_at, now, 1800)) {
      clear();
      log::info(target, "window beside meeting: not put back (the window stayed hidden)");
    }
    return;
  }
  // Cleared before the move, so the restore is tried once and a window the user has moved is not
  // touched by later passes.
  clear();
  auto monitors = app->monitors();
  auto current = prompt::outer_rect(*w);
  std::optional<speaker_tags::ScreenRect> back;
  if (monitors && current) {
    std::vector<speaker_tags::ScreenRect> areas;
    for (const auto& m : *monitors) areas.push_back(prompt::screen_rect(m.work_area));
    back = speaker_tags::restore_rect_if_unmoved(*current, placed.rect_put, placed.rect_before, areas);
  }
  if (!back) {
    log::info(target, "window beside meeting: left where the user put it");
    return;
  }
  prompt::apply_window_rect(*w, *back);
  // Comes after the rectangle, so that the maximized state is the one that remains.
  if (placed.was_maximized) (void)w->maximize();
  log::info(target, "window beside meeting: restored");
}

}  // namespace

UtcTime next_local_midnight(UtcTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{};
  // If the local conversion fails, here or in mktime below, the next UTC midnight stands in.
  if (!system::local_tm(t, local)) return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  // mktime normalizes the fields, so day 32 of a 31-day month becomes the first of the next.
  local.tm_mday += 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Lets mktime work out daylight saving for the new day; today's flag could shift the result by
  // an hour when the clocks change overnight.
  local.tm_isdst = -1;
  const std::time_t next = std::mktime(&local);
  if (next == static_cast<std::time_t>(-1)) return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::from_time_t(next));
}

// Without the app state or the detection state the default flags are returned.
GateFlags detection_gate_flags(const shell::App& app) {
  GateFlags g;
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!st || !d) return g;
  const auto now = d->clock()->monotonic_now();
  g.signed_in = st->credentials && st->credentials->current_account_key() && !d->signed_out.load();
  g.busy = st->recorder_link && state::recording_flag(st->recorder_link->busy_flags());
  // Busy has three sources, tried in turn: a running recording, a start waiting for consent for
  // under 600 seconds, and a start requested under 10 seconds ago. The two mutexes are never held
  // together here.
  if (!g.busy) {
    std::lock_guard lock(st->pending_start_mutex);
    g.busy = st->pending_start && younger_than(st->pending_start->requested_at, now, 600);
  }
  if (!g.busy) {
    std::lock_guard lock(d->start_request_mutex);
    g.busy = d->last_start_request && younger_than(*d->last_start_request, now, 10);
  }
  auto s = st->settings ? st->settings->snapshot() : prefs::Settings{};
  g.consent_ok = prefs::consent_current(s);
  g.notify_before_meetings = s.notify_before_meetings;
  g.notify_on_calls = s.notify_on_calls;
  g.auto_start_recording = s.auto_start_recording;
  g.remind_before_meetings = s.remind_before_meetings;
  g.auto_finish_recording = s.auto_finish_recording;
  // Bit n stands for call_app_names[n] and is set unless that name is switched off. With only the
  // second of three names off, the mask is 1 + 4 = 5.
  for (unsigned n = 0; n < call_app_names.size(); ++n)
    if (std::find(s.call_apps_off.begin(), s.call_apps_off.end(), call_app_names[n]) == s.call_apps_off.end())
      g.call_apps |= static_cast<std::uint8_t>(1u << n);
  return g;
}

void run_detection_pass(const shell::App& app) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!st || !d) return;
  PassInputs in;
  in.gates = detection_gate_flags(app);
  if (st->recorder_link) in.recorded.session_id = st->recorder_link->recording_session_id();
  if (st->recorder) {
    auto status = recorder_status(*st->recorder);
    if (status.current) in.recorded.meeting_id = status.current->meeting_id;
  }
  in.main_window_shown = window_shown(app->window(window::main_label));
  // The inputs are gathered before this call and its effects follow it, so the reminders and the
  // restore below still see the gates and the meeting id from the start of the pass.
  auto out = detection_pass_steps(*d, in, next_local_midnight);
  for (auto& e : out.events) prompt::apply_prompt_event(app, std::move(e));
  if (out.close_prompt_windows) prompt::close_prompt_windows(app);
  if (out.auto_finish && st->runtime)
    st->runtime->spawn("auto-finish", prompt::auto_finish_task(app, out.auto_finish->session_id, out.auto_finish->meeting_id));
  tray::set_next_meeting(app, next_meeting_entry(st->english(), out.next, d->clock()->utc_now()));
  prompt::run_reminders(app, in.gates);
  restore_main_window(app, *d, *st, in.recorded.meeting_id);
  presence::presence_step(app);
  muted_hint::muted_hint_step(app);
}

}  // namespace vornu::app

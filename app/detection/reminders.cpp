/*
 * Shows meeting reminders as toasts and opens the note when one is clicked. A run asks the
 * reminder step for its decisions, builds the texts of those not skipped, and hands them to one
 * background task. Each toast carries its meeting's id, which the click handler passes on to open
 * the note in the main window. The application is held weakly between these stages, so neither a
 * waiting task nor a toast keeps it alive.
 */
#include "app/detection/reminders.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/windows/main_window.hpp"
#include "app/shell/state.hpp"
#include "app/strings/strings.hpp"
#include "app/strings/user_texts.hpp"
#include "app/windows/window.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/meeting_detect/reminders.hpp"

namespace vornu::prompt {
namespace {

constexpr std::string_view target = "vornu::prompt";
using WeakApp = std::weak_ptr<shell::AppHandle>;

void show_reminder_toast(WeakApp weak, ReminderToastText text, std::string meeting_id) {
  auto app = weak.lock();
  if (!app) return;
  shell::Toast toast{std::move(text.title), std::move(text.body), std::move(text.launch), {}};
  // The handler holds the application weakly: a toast may be clicked after the program ends.
  toast.activated = [weak, meeting_id] {
    if (auto a = weak.lock()) open_note_from_reminder(a, meeting_id);
  };
  if (auto shown = app->notifications().show_toast(toast); !shown)
    log::warn(target, "meeting reminders: cannot show the toast: {}", shown.error());
}

// Holds its own strings, so the task does not depend on the decisions of the run that made it.
struct DueToast {
  ReminderToastText text;
  std::string meeting_id;
};

// The pass goes on at once; the notification system may take its time. One task shows the pass's
// toasts in the meetings' order, which separate tasks would leave to the scheduler.
rt::Task<void> reminder_toasts_task(rt::Runtime& runtime, WeakApp weak, std::vector<DueToast> toasts) {
  // Capturing by reference is sound here: the toasts live in the coroutine's frame, which stays
  // until the awaited call has finished.
  auto show = [&] {
    for (auto& t : toasts) show_reminder_toast(weak, std::move(t.text), std::move(t.meeting_id));
  };
  co_await runtime.run_blocking(std::move(show));
}

}  // namespace

ReminderToastText reminder_toast_text(bool english, const api::UpcomingMeeting& m, UtcTime now) {
  const auto& t = strings::table(english);
  ReminderToastText out;
  // The format comes from the string table and is not known at compile time, hence fmt::runtime.
  // The minutes count from now to the start.
  out.body = fmt::format(fmt::runtime(t.reminder_starting_in), reminder_minutes(now, m.startsAt.instant));
  auto title = std::string(text::trim(m.title));
  if (title.empty()) title = std::string(t.prompt_untitled_meeting);
  std::optional<UtcTime> end;
  if (m.endsAt) end = m.endsAt->instant;
  // The offset is the one valid at the meeting's start, not now, so a meeting after a daylight
  // saving change shows its right local time.
  out.title = title + " \u00b7 " +
              strings::clock_text(english, m.startsAt.instant, end, strings::local_utc_offset(m.startsAt.instant));
  out.launch = std::string(reminder_launch_argument(m));
  return out;
}

// Gives an id only when the window is on screen and shows a page of the server. A failed query
// counts as not shown.
std::optional<std::string> meeting_shown_in_main_window(const shell::App& app) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  auto w = app ? app->window(window::main_label) : nullptr;
  if (!st || !w) return std::nullopt;
  auto visible = w->is_visible();
  auto minimized = w->is_minimized();
  if (!visible || !*visible || !minimized || *minimized) return std::nullopt;
  auto address = w->url();
  if (!address || !window::same_origin(st->origins.server, *address)) return std::nullopt;
  return meeting_id_from_path(address->path());
}

void run_reminders(const shell::App& app, const GateFlags& gates) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!st || !d) return;
  // The shown meeting is passed as a function, so the window is asked only if and when the step
  // needs it.
  auto decisions = reminder_step(*d, gates, [&] { return meeting_shown_in_main_window(app); });
  if (decisions.empty()) return;
  // One moment serves all toasts of the run, so their minutes are counted from the same time.
  const auto now = d->clock()->utc_now();
  const bool english = st->english();
  std::vector<DueToast> toasts;
  for (auto& decision : decisions) {
    if (decision.skip) continue;
    toasts.push_back({reminder_toast_text(english, decision.meeting, now), decision.meeting.id});
  }
  // Without a runtime no toast is shown, though the step has already made its decisions.
  if (st->runtime && !toasts.empty())
    st->runtime->spawn("reminder-toast", reminder_toasts_task(*st->runtime, WeakApp(app), std::move(toasts)));
}

void open_note_from_reminder(const shell::App& app, const std::string& meeting_id) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  if (!st) return;
  log::info(target, "meeting reminders: open the note");
  window::show_main_window(app);
  // The window is shown even when no address can be built from the id; the page is then passed on
  // as none.
  std::optional<url::Url> page;
  if (auto text = api::meeting_page_url(st->server_url, meeting_id))
    if (auto u = url::Url::parse(*text)) page = *u;
  window::open_server_page(app, page);
}

}  // namespace vornu::prompt

/*
 * Keeps the recording card in line with the current state on every step. The step gathers the
 * account's switch, the recorder's session, the user's earlier close and the main window's place,
 * reduces them to one wish, and opens or destroys the window only when that wish differs from what
 * exists. No state of its own is kept here, so a failed creation is simply tried again on the next
 * step.
 */
#include "app/detection/presence.hpp"

#include "app/detection/floating_window.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/state.hpp"
#include "app/strings/strings.hpp"
#include "core/base/log.hpp"
#include "core/url/url.hpp"

namespace vornu::presence {
namespace {

constexpr std::string_view target = "vornu::presence";

void open_presence_window(const shell::App& app, bool english) {
  auto o = floating::floating_window_options(app, std::string(presence_label), presence_page_address(english),
                                             shell::Size{presence_width, presence_height});
  auto w = app->create_window(std::move(o));
  if (!w) {
    log::warn(target, "recording presence: cannot open the window: {}", w.error());
    return;
  }
  // Placed while still hidden, so the card first appears in its corner.
  if (auto m = window::pick_monitor(app))
    (void)(*w)->set_outer_position(floating::bottom_right_position(*m, presence_width, presence_height));
  (void)(*w)->show();
  log::info(target, "recording presence: shown");
}

}  // namespace

std::string presence_page_address(bool english) {
  return "presence.html#" + url::form_encode(strings::table(english).presence_open_note);
}

void close_presence_window(const shell::App& app) {
  if (!app) return;
  if (auto w = app->window(presence_label)) (void)w->destroy();
}

void presence_step(const shell::App& app) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!st || !d) return;
  const bool indicator = d->show_recording_indicator.load();
  // Recording needs both a session id and the recording flag; without a recorder link both stay
  // unset and the card is closed.
  std::optional<std::string> session;
  bool recording = false;
  if (st->recorder_link) {
    session = st->recorder_link->recording_session_id();
    recording = session && state::recording_flag(st->recorder_link->busy_flags());
  }
  bool closed = false;
  if (auto c = app->try_state<state::PresenceClosed>()) {
    // A close counts for one session only. When another session runs, or none, the remembered id
    // is dropped, so the next recording shows the card again.
    std::lock_guard lock(c->mutex);
    if (c->session_id) {
      if (session == *c->session_id)
        closed = true;
      else
        c->session_id.reset();  // the recording it was closed for is over
    }
  }
  const bool exists = app->window(presence_label) != nullptr;
  // The main window is asked about only when the card could be shown at all.
  const bool in_front = indicator && recording && window::main_window_in_front(app);
  const bool wanted = indicator && recording && !in_front && !closed;
  if (!wanted) {
    if (!exists) return;
    // The first reason that holds is logged, so "window in front" means that the other three did
    // not apply.
    const char* reason = !recording ? "not recording" : !indicator ? "indicator off" : closed ? "closed" : "window in front";
    log::info(target, "recording presence: hidden ({})", reason);
    close_presence_window(app);
    return;
  }
  if (!exists) open_presence_window(app, st->english());
}

}  // namespace vornu::presence

/*
 * Ends the program and decides what closing or focusing a window leads to. start_quit spawns the
 * quit task, which asks while recording, sets `quitting`, has the session stopped, awaits the
 * upload and then calls the exit port. Exit requests are refused while the recorder is busy until
 * `quitting` is set; the final exit event runs exit_path. A closed main window may be hidden
 * instead, while closing a smaller one settles the state behind it. Nothing here resets
 * `quitting`, whereas `quit_under_way` is cleared as each quit flow ends.
 */
#include "app/shell/lifecycle.hpp"

#include "app/windows/tour.hpp"

#include <atomic>
#include <exception>

#include "app/strings/strings.hpp"
#include "core/base/log.hpp"

namespace vornu::lifecycle {
namespace {

constexpr std::string_view target = "vornu::lifecycle";

}  // namespace

QuitDialogTexts quit_dialog_texts(bool english) {
  const auto& t = strings::table(english);
  return {t.quit_title, t.quit_message, t.quit_confirm, t.quit_cancel};
}

CloseNotices close_notice_texts(bool english) {
  const auto& t = strings::table(english);
  return {t.close_keep_running, t.close_still_recording, t.close_still_uploading};
}

namespace {

// Lets a later quit through once this one has ended: cancelled, or handed to the exit.
struct QuitUnderWay {
  std::atomic<bool>& flag;
  ~QuitUnderWay() { flag.store(false); }
};

}  // namespace

rt::Task<void> quit_app(QuitPorts p) {
  state::AppState& app = p.app;
  // One quit at a time: a second click while the dialog is open or the upload is awaited
  // would ask again, stop again and wait again.
  if (app.quit_under_way.exchange(true)) {
    log::info(target, "quit already under way");
    co_return;
  }
  // Made only after the exchange was won; a guard built before that check would clear the flag of
  // the quit already running.
  QuitUnderWay under_way{app.quit_under_way};
  // The copy keeps the recorder alive across the awaits. The flags are read once, so a recording
  // that ends while the dialog is open still takes the busy branch below.
  auto link = app.recorder_link;
  const std::uint32_t flags = link ? link->busy_flags() : 0;
  if (state::recording_flag(flags)) {
    auto t = quit_dialog_texts(app.english());
    shell::MessageDialog dialog{std::string(t.title), std::string(t.message), std::string(t.confirm),
                                std::string(t.cancel)};
    bool confirmed = false;
    try {
      auto ask = p.ask;
      // The job owns copies of the callback and the dialog, as it runs on another thread. An empty
      // `ask` gives false, which counts as a cancel.
      auto job = [ask, dialog] { return ask && ask(dialog); };
      confirmed = co_await p.runtime.run_blocking(std::move(job));
    } catch (...) {
      confirmed = false;  // a failed dialog is no consent
    }
    if (!confirmed) co_return;
  }
  // From here exit requests and closes of the main window pass although the recorder may still be
  // busy. It is set after the consent because a cancelled quit must leave both guarded.
  app.quitting.exchange(true);

  if (flags == 0) {
    if (link && link->has_captions()) {
      auto close = link->captions_close_for_quit();
      auto closed = co_await rt::with_timeout(p.timings.idle_captions, std::move(close));
      if (!closed) log::warn(target, "captions did not close before exit");
    }
  } else {
    log::info(target, "quit requested; finishing the upload first");
    // One deadline covers everything below. The stop is awaited without a limit of its own but
    // uses up the same time: with 300 seconds, a stop of 20 and an upload of 270 leave the
    // captions 10.
    const auto deadline = std::chrono::steady_clock::now() + p.timings.busy_deadline;
    auto stop = link->stop_current_session(api::StopTrigger::Quit);
    co_await std::move(stop);
    bool late = false;
    auto wait = link->wait_recording_and_upload_done();
    auto done = co_await rt::with_deadline(deadline, std::move(wait));
    // No result by the deadline and a result of false both count as late, and the captions are
    // then not closed here. The exit follows all the same.
    if (!done || !*done) {
      late = true;
    } else if (link->has_captions()) {
      auto close = link->captions_close_for_quit();
      auto closed = co_await rt::with_deadline(deadline, std::move(close));
      if (!closed) late = true;
    }
    if (late) log::warn(target, "upload did not finish before exit; recovery continues at next launch");
  }
  if (p.exit) p.exit(0);
}

rt::Task<void> quit_app(shell::App app) {
  auto st = app->try_state<state::AppState>();
  if (!st || !st->runtime) co_return;
  // The ports hold plain references to the state and the runtime; `st` in this coroutine's frame
  // keeps the state alive, so the inner quit must be awaited here and not detached.
  QuitPorts ports{*st, *st->runtime, [app](const shell::MessageDialog& d) { return app->dialogs().ask(d); },
                  [app](int code) { app->exit(code); }};
  co_await quit_app(std::move(ports));
}

void start_quit(const shell::App& app) {
  auto st = app->try_state<state::AppState>();
  // Without a runtime no task can be spawned, and the quit task would return without exiting, so
  // the exit is asked for directly.
  if (!st || !st->runtime) {
    app->exit(0);
    return;
  }
  st->runtime->spawn("quit", quit_app(app));
}

void exit_path(state::AppState* app) {
  if (app && app->recorder_link) {
    // An exception from the close must not skip the flush and the saving of the pending lines, so
    // both handlers only log it.
    try {
      app->recorder_link->close_for_shutdown();
    } catch (const std::exception& e) {
      log::error(target, "closing the recording for shutdown failed: {}", e.what());
    } catch (...) {
      log::error(target, "closing the recording for shutdown failed");
    }
  }
  log::info(target, "exit");
  log::flush();
  if (app && app->log_queue) app->log_queue->save_pending_lines();
}

void on_run_event(state::AppState* app, const shell::RunEvent& event) {
  switch (event.kind()) {
    case shell::RunEvent::Kind::ExitRequested:
      // Each early return lets the exit go on; prevent_exit is reached only with a busy recorder,
      // no code, no restart and no quit past its consent.
      if (event.exit_code() || event.restart()) return;
      if (!app || app->quitting.load()) return;
      if (!app->recorder_link || app->recorder_link->busy_flags() == 0) return;
      event.prevent_exit();
      return;
    case shell::RunEvent::Kind::Exit:
      exit_path(app);
      return;
    default:
      return;
  }
}

void on_run_event(const shell::App& app, const shell::RunEvent& event) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  on_run_event(st.get(), event);
}

void on_window_event(shell::Window& window, const shell::WindowEvent& event) {
  auto app = window.app();
  if (!app) return;
  const auto& label = window.label();
  if (event.kind() == shell::WindowEvent::Kind::Focused) {
    if (!event.focused() || label != window::main_label) return;
    auto detection = app->try_state<state::Detection>();
    if (!detection) return;
    const auto now = detection->clock()->monotonic_now();
    bool stale;
    {
      // The lock covers only the reading of the time. Whole seconds are compared: 59.9 seconds
      // floor to 59 and are still fresh, 60.0 are stale, and so is a refresh that has not begun
      // yet.
      std::lock_guard lock(detection->refresh_time_mutex);
      stale = !detection->last_refresh_started ||
              std::chrono::floor<std::chrono::seconds>(now - *detection->last_refresh_started) >= std::chrono::seconds(60);
    }
    if (!stale) return;
    log::info("vornu::prompt", "meeting detection: refreshing the upcoming meetings (window focused)");
    detection->refresh_requested.notify_one();
    return;
  }
  if (event.kind() != shell::WindowEvent::Kind::CloseRequested) return;
  auto st = app->try_state<state::AppState>();
  if (label == tour::tour_label) {
    // The window closes as asked; the tour ends with it.
    tour::end_tour(app, "closed", false);
    return;
  }
  if (label.size() >= 7 && label.starts_with("prompt-")) {
    // Closing a prompt window answers its prompt as a dismiss does, whichever window it was.
    auto detection = app->try_state<state::Detection>();
    auto pending = detection ? detection->pending_prompt_snapshot() : std::nullopt;
    if (!pending) return;
    detection->mark_app_opened();
    detection->with_state([&](DetectionState& s) { return clear_pending_prompt(s, pending->id); });
    return;
  }
  if (label == "muted-hint") return;
  if (label == "presence") {
    // Read before the mutex is taken, so the recorder is not called under it. The id stays empty
    // without a recorder.
    std::optional<std::string> id;
    if (st && st->recorder_link) id = st->recorder_link->recording_session_id();
    log::info("vornu::presence", "recording presence: closed for this recording");
    if (auto closed = app->try_state<state::PresenceClosed>()) {
      std::lock_guard lock(closed->mutex);
      closed->session_id = std::move(id);
    }
    return;
  }
  if (!st || st->quitting.load()) return;
  const std::uint32_t flags = st->recorder_link ? st->recorder_link->busy_flags() : 0;
  bool keep_running = false;
  if (flags == 0) {
    // With an idle recorder, only a notice setting is a reason to stay running; if all three are
    // off, the window closes as asked.
    auto s = st->settings ? st->settings->snapshot() : prefs::Settings{};
    keep_running = s.notify_before_meetings || s.notify_on_calls || s.remind_before_meetings;
    if (!keep_running) return;
  }
  event.prevent_close();
  (void)window.hide();
  // A recording and an upload share the busy flag, so a notice shown for one also silences the
  // other while the flag stays set.
  auto& shown = flags != 0 ? st->busy_notice_shown : st->keep_running_notice_shown;
  if (shown.exchange(true)) return;
  auto texts = close_notice_texts(st->english());
  auto body = flags == 0 ? texts.keep_running : state::recording_flag(flags) ? texts.still_recording : texts.still_uploading;
  (void)app->notifications().show("Vornu", body);
}

}  // namespace vornu::lifecycle

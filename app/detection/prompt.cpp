/*
 * Carries a meeting prompt from its event to its window, and from the user's answer to a
 * recording. Events open, reload or close windows, or spawn the automatic start; an accepted
 * prompt is taken out of the detection state before its recording starts. The pending prompt in
 * that state is the shared truth, so code that resumes after a wait compares ids again before
 * acting. Another task stops a recording when its call ends. The placement code moves the main
 * window beside the meeting and remembers where it was.
 */
#include "app/detection/prompt.hpp"

#include <cmath>
#include <limits>

#include "app/detection/detection_pass.hpp"
#include "app/detection/floating_window.hpp"
#include "app/windows/main_window.hpp"
#include "app/detection/meeting_links.hpp"
#include "app/shell/services.hpp"
#include "app/shell/settings_store.hpp"
#include "app/shell/state.hpp"
#include "app/windows/window.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/stop.hpp"
#include "core/speaker_tags/meeting_time_window.hpp"
#include "core/speaker_tags/window_placement.hpp"

namespace vornu::prompt {
namespace {

constexpr std::string_view target = "vornu::prompt";

// The number is taken before the window is created, so no label is used twice in a run, even when
// a creation fails.
std::atomic<std::uint64_t> prompt_window_counter{0};

std::string_view kind_word(const PendingPrompt& p) { return p.from_mic ? "mic" : "calendar"; }
std::string_view app_word(CallApp a) {
  auto n = call_app_name(a);
  return n.empty() ? std::string_view("-") : n;
}
bool colleague(const PendingPrompt& p) { return p.meeting && p.meeting->recordingBy.has_value(); }

bool is_prompt_label(std::string_view label) { return label.size() > 6 && label.starts_with("prompt-"); }

// Halves away from zero, saturated to the signed 32-bit range; NaN gives 0.
double round_i32(double v) {
  // NaN has to be caught first: every comparison with it is false, so the clamp would let it
  // through to the integer casts in screen_rect.
  if (std::isnan(v)) return 0;
  v = std::round(v);
  return std::clamp(v, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max()));
}

std::shared_ptr<state::Detection> detection_of(const shell::App& app) {
  return app ? app->try_state<state::Detection>() : nullptr;
}

// The id must be UUID text before it is joined to the address, so no other text can alter the
// path. A missing or malformed id gives no page.
std::optional<url::Url> meeting_page(const state::AppState& st, const std::optional<std::string>& id) {
  if (!id || !api::is_uuid_text(*id)) return std::nullopt;
  auto u = url::Url::parse(st.server_url + "/meetings/" + *id);
  return u ? std::optional<url::Url>(*u) : std::nullopt;
}

std::optional<std::string> recording_meeting_id(const state::AppState& st) {
  if (!st.recorder) return std::nullopt;
  auto status = recorder_status(*st.recorder);
  return status.current ? status.current->meeting_id : std::nullopt;
}

// Without a settings store the window is moved.
bool move_beside_meeting(const state::AppState& st) {
  return st.settings ? st.settings->snapshot().move_beside_meeting : true;
}

void clear_prompt(const shell::App& app, const std::string& id) {
  if (auto d = detection_of(app)) d->with_state([&](DetectionState& s) { return clear_pending_prompt(s, id); });
}

}  // namespace

std::uint64_t prompt_windows_opened() { return prompt_window_counter.load(); }

shell::Position prompt_window_position(const shell::Monitor& m) {
  // NaN needs its own test because std::max would return it unchanged. Scales below 0.5 count as
  // 0.5.
  const double s = std::isnan(m.scale_factor) ? 0.5 : std::max(m.scale_factor, 0.5);
  const auto& w = m.work_area;
  // With a work area at 0,0 that is 1920 wide and scale 1, x is 1920 - 496 - 12 = 1412, and the
  // 504 wide window ends at 1916; y is 16 - 12 = 4. On an area narrower than 496 scaled pixels, x
  // starts from the area's left edge instead, still less the 12.
  const double x = round_i32(std::max(w.position.x + w.size.width - 496 * s, w.position.x)) - round_i32(12 * s);
  const double y = round_i32(w.position.y + 16 * s) - round_i32(12 * s);
  return {x, y};
}

void log_meeting_match(const PendingPrompt& p) {
  if (!p.meeting || !p.from_mic || p.match_reason == MatchReason::None) return;
  log::info(target, "meeting match: {} by {} ({})", p.meeting->id, speaker_tags::match_reason_name(p.match_reason),
            app_word(p.app));
}

void close_prompt_windows(const shell::App& app) {
  if (!app) return;
  for (const auto& label : app->window_labels())
    if (is_prompt_label(label))
      if (auto w = app->window(label)) (void)w->destroy();
}

void reload_prompt_windows(const shell::App& app) {
  if (!app) return;
  // The size is restored before the reload, so the page starts again at the size it was first
  // opened with.
  for (const auto& label : app->window_labels()) {
    if (!is_prompt_label(label)) continue;
    auto w = app->window(label);
    if (!w) continue;
    (void)w->set_size({prompt_width, prompt_height});
    (void)w->eval("location.reload()");
  }
}

void open_prompt_window(const shell::App& app) {
  if (!app) return;
  // Earlier windows go first, so a new prompt replaces the old one instead of lying over it.
  close_prompt_windows(app);
  auto o = floating::floating_window_options(app, "prompt-" + std::to_string(prompt_window_counter.fetch_add(1)),
                                             "prompt.html", shell::Size{prompt_width, prompt_height});
  auto w = app->create_window(std::move(o));
  if (!w) {
    log::warn(target, "meeting detection: cannot open the prompt window: {}", w.error());
    return;
  }
  if (auto m = window::pick_monitor(app)) (void)(*w)->set_outer_position(prompt_window_position(*m));
  (void)(*w)->show();
}

// Show, Refresh and AutoStart do nothing without a prompt; Closed needs only its reason.
void apply_prompt_event(const shell::App& app, PromptEvent e) {
  switch (e.kind) {
    case PromptEvent::Kind::Show: {
      if (!e.prompt) return;
      const auto& p = *e.prompt;
      log_meeting_match(p);
      log::info(target, "meeting detection: {} prompt (app={}, matched={}, colleague={})", kind_word(p), app_word(p.app),
                p.meeting.has_value(), colleague(p));
      open_prompt_window(app);
      return;
    }
    case PromptEvent::Kind::Refresh:
      if (!e.prompt) return;
      log::info(target, "meeting detection: {} prompt refreshed (joined={})", kind_word(*e.prompt),
                e.prompt->joined_notified);
      reload_prompt_windows(app);
      return;
    case PromptEvent::Kind::AutoStart: {
      if (!e.prompt) return;
      const auto& p = *e.prompt;
      log_meeting_match(p);
      log::info(target, "meeting detection: auto-start on a {} trigger (app={}, colleague={})", kind_word(p),
                app_word(p.app), colleague(p));
      auto st = app ? app->try_state<state::AppState>() : nullptr;
      // The start has to wait for the recorder, so it runs as its own task, with its own copy of
      // the prompt. No window opens here: the task opens one once the recording has started.
      if (st && st->runtime) st->runtime->spawn("auto-start", auto_start_task(app, p));
      return;
    }
    case PromptEvent::Kind::Closed:
      log::info(target, "meeting detection: prompt closed ({})", prompt_close_reason_name(e.reason));
      close_prompt_windows(app);
      return;
  }
}

void dismiss_prompt(const shell::App& app, const std::string& id) {
  auto d = detection_of(app);
  if (!d) return;
  d->mark_app_opened();
  // Windows close only when this id was really cleared, so a late dismissal of an older prompt
  // leaves a newer prompt's window open.
  if (d->with_state([&](DetectionState& s) { return clear_pending_prompt(s, id); })) close_prompt_windows(app);
}

void show_prompt_notice(const shell::App& app, const bridge::StartOutcome& outcome) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  if (!st) return;
  std::string text;
  // A start that succeeded or is already under way needs no notice, and a refusal for missing
  // consent returns silently as well. Other refusals and failures give a text.
  switch (outcome.kind) {
    case bridge::StartOutcome::Kind::Started:
    case bridge::StartOutcome::Kind::AlreadyStarting:
      return;
    case bridge::StartOutcome::Kind::Refused:
      if (outcome.refusal == StartRefusal::ConsentNeeded) return;
      text = std::string(bridge::start_refusal_text(st->english(), outcome.refusal));
      break;
    case bridge::StartOutcome::Kind::Failed:
      if (!outcome.failure) return;
      // The installed text function is preferred; without one the recorder's own wording of the
      // failure is used.
      text = app::failure_text() ? app::failure_text()(*outcome.failure, st->english())
                                 : session_failure_fmt(*outcome.failure);
      break;
  }
  if (auto shown = app->notifications().show("Vornu", text); !shown)
    log::warn(target, "cannot show a notification: {}", shown.error());
}

// Arguments are taken by value because the coroutine may resume after the caller's objects are
// gone.
rt::Task<void> accept_prompt(shell::App app, std::string id) {
  auto d = detection_of(app);
  if (!d) co_return;
  d->mark_app_opened();
  // Checking and taking happen in one step under the state's lock, so a second click finds nothing
  // and one prompt starts at most one recording. A prompt that is starting automatically cannot be
  // accepted.
  auto taken = d->with_state([&](DetectionState& s) -> std::optional<PendingPrompt> {
    if (!s.pending_prompt || s.pending_prompt->id != id || s.pending_prompt->auto_start) return std::nullopt;
    auto p = std::move(*s.pending_prompt);
    s.pending_prompt.reset();
    return p;
  });
  if (!taken) {
    log::info(target, "meeting detection: accept ignored, the prompt is no longer open");
    co_return;
  }
  close_prompt_windows(app);
  std::optional<std::string> meeting;
  if (taken->meeting) meeting = taken->meeting->id;
  co_await start_prompted_recording(app, meeting, std::nullopt, taken->from_mic ? StartTrigger::Mic : StartTrigger::Calendar);
}

rt::Task<void> start_prompted_recording(shell::App app, std::optional<std::string> meeting_id,
                                        std::optional<MeetingLink> join_link, StartTrigger trigger) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  if (!st) co_return;
  auto page = meeting_page(*st, meeting_id);
  auto outcome = co_await bridge::start_recording(app, meeting_id, page, false, trigger);
  if (outcome.kind == bridge::StartOutcome::Kind::Started) {
    // The recorder is asked for the meeting again, since the recording may belong to one that the
    // caller did not name; the page and the placement follow that answer.
    auto recorded = recording_meeting_id(*st);
    window::show_main_window(app);
    window::open_server_page(app, meeting_page(*st, recorded));
    if (move_beside_meeting(*st)) place_window_beside_meeting(app, recorded);
  } else {
    show_prompt_notice(app, outcome);
  }
  // The link is opened whatever the outcome, so a recording that did not start does not keep the
  // user out of the meeting.
  if (join_link) app::open_meeting_link(app, *join_link);
}

rt::Task<void> auto_start_task(shell::App app, PendingPrompt prompt) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  auto d = detection_of(app);
  if (!st || !d) co_return;
  std::optional<std::string> meeting;
  if (prompt.meeting) meeting = prompt.meeting->id;
  auto outcome = co_await bridge::start_recording(app, meeting, std::nullopt, false, StartTrigger::Auto);
  if (outcome.kind == bridge::StartOutcome::Kind::Started) {
    // The prompt may have been dismissed or replaced while the start was awaited. Only if it is
    // still pending is its window opened; otherwise the recording goes on without one.
    auto pending = d->pending_prompt_snapshot();
    if (pending && pending->id == prompt.id) {
      open_prompt_window(app);
      if (move_beside_meeting(*st)) place_window_beside_meeting(app, recording_meeting_id(*st));
    } else {
      clear_prompt(app, prompt.id);
    }
    co_return;
  }
  log::info(target, "meeting detection: auto-start did not start");
  show_prompt_notice(app, outcome);
  // A failure or an invalid meeting can turn into an ordinary prompt that the user may answer.
  // Other refusals just end the prompt.
  const bool fall_back = outcome.kind == bridge::StartOutcome::Kind::Failed ||
                         (outcome.kind == bridge::StartOutcome::Kind::Refused &&
                          outcome.refusal == StartRefusal::InvalidMeeting);
  if (!fall_back) {
    clear_prompt(app, prompt.id);
    co_return;
  }
  {
    std::lock_guard lock(d->start_request_mutex);
    d->last_start_request.reset();
  }
  // The gates are read after the wait, so they reflect the present settings, and before entering
  // the state's lock.
  const auto g = app::detection_gate_flags(app);
  std::optional<PromptEvent> shown;
  d->with_state([&](DetectionState& s) {
    // Checked again under the lock: only the same prompt, still marked as automatic, may be
    // converted. It is then set anew with the same id and without that mark, which lets
    // accept_prompt take it.
    if (!s.pending_prompt || s.pending_prompt->id != prompt.id || !s.pending_prompt->auto_start) return;
    s.pending_prompt.reset();
    if (!g.signed_in || g.busy) return;
    const bool allowed = g.auto_start_recording && s.policy.autoStart && g.consent_ok;
    bool wanted;
    // A call from no known application needs only the call notices. With a known one, that
    // application must be on too; if call notices are off, a matched meeting with auto-start
    // allowed still gets its prompt. A calendar prompt is wanted only where auto-start is not
    // allowed.
    if (prompt.from_mic)
      wanted = prompt.app == CallApp::None
                   ? g.notify_on_calls
                   : (g.notify_on_calls && g.app_on(prompt.app)) || (prompt.meeting && allowed && g.app_on(prompt.app));
    else
      wanted = g.notify_before_meetings && !allowed;
    if (!wanted) return;
    shown = set_pending_prompt(s, prompt.id, prompt.from_mic, prompt.meeting, prompt.app, false, prompt.match_reason,
                               s.clock ? s.clock->monotonic_now() : d->clock()->monotonic_now());
  });
  // The event is applied after the lock is released, because it creates windows.
  if (shown) apply_prompt_event(app, std::move(*shown));
  else clear_prompt(app, prompt.id);
}

rt::Task<void> auto_finish_task(shell::App app, std::string session_id, std::optional<std::string> meeting_id) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  if (!st) co_return;
  // The session may still be setting up: up to 10 s, looking every 100 ms.
  bool stopped = false;
  for (int i = 0; i <= 100; ++i) {
    // Read again on every round, as the session may appear between two looks.
    auto link = st->recorder_link;
    auto current = link ? link->recording_session_id() : std::nullopt;
    // Matching the id keeps a recording started later from being stopped for this call. The
    // recorder reports whether it stopped anything; stopping through the link counts as done.
    if (current == session_id) {
      if (st->recorder) stopped = co_await stop_session_by_id(st->recorder, session_id, StopTrigger::CallEnded);
      else if (link) {
        co_await link->stop_current_session(StopTrigger::CallEnded);
        stopped = true;
      }
      break;
    }
    // Without the recording flag no session is on its way, so waiting longer is pointless.
    if (!link || !state::recording_flag(link->busy_flags())) break;
    co_await rt::sleep_for(std::chrono::milliseconds(100));
  }
  if (!stopped) {
    log::info(target, "auto-finish: the call ended, but the recording was no longer there to stop");
    co_return;
  }
  log::info(target, "auto-finish: stopped the recording after the call ended");
  window::show_main_window(app);
  if (auto page = meeting_page(*st, meeting_id)) window::ensure_server_page(app, *page);
}

void apply_window_rect(shell::Window& w, const WindowRect& r) {
  auto outer = w.outer_size();
  auto inner = w.inner_size();
  // The setter takes the inner size, so the frame is subtracted: outer 816 x 639 and inner 800 x
  // 600 make a frame of 16 x 39, and a wanted 1000 x 800 becomes 984 x 761. If either size cannot
  // be read, only the position is set.
  if (outer && inner) {
    const double fw = std::max(0.0, outer->width - inner->width);
    const double fh = std::max(0.0, outer->height - inner->height);
    (void)w.set_inner_size_physical({std::max(0.0, r.width - fw), std::max(0.0, r.height - fh)});
  }
  (void)w.set_outer_position({double(r.x), double(r.y)});
}

ScreenRect screen_rect(const shell::Rect& r) {
  auto length = [](double v) {
    // Written as a negation so that NaN gives 0 too, along with negative lengths. Larger values
    // stop at the 32-bit limit before the cast, which would otherwise be undefined.
    if (!(v > 0)) return std::uint32_t{0};
    return static_cast<std::uint32_t>(std::min(std::round(v), double(std::numeric_limits<std::uint32_t>::max())));
  };
  return ScreenRect{static_cast<std::int32_t>(round_i32(r.position.x)), static_cast<std::int32_t>(round_i32(r.position.y)),
                    length(r.size.width), length(r.size.height)};
}

std::optional<WindowRect> outer_rect(const shell::Window& w) {
  auto p = w.outer_position();
  auto s = w.outer_size();
  if (!p || !s) return std::nullopt;
  return screen_rect(shell::Rect{*p, *s});
}

void place_window_beside_meeting(const shell::App& app, std::optional<std::string> meeting_id) {
  auto d = detection_of(app);
  auto w = app ? app->window(window::main_label) : nullptr;
  if (!d || !w) return;
  auto visible = w->is_visible();
  auto minimized = w->is_minimized();
  auto full = w->is_fullscreen();
  // An answer that failed counts against moving, so the window is touched only when it is known to
  // be visible, not minimized and not full screen.
  if (!visible || !*visible || !minimized || *minimized || !full || *full) {
    log::info(target, "window beside meeting: skipped (the window is not on screen)");
    return;
  }
  auto monitor = window::pick_monitor(app);
  if (!monitor) return;
  std::optional<BesideMeetingPlacement> earlier;
  {
    std::lock_guard lock(d->beside_meeting_mutex);
    earlier = d->beside_meeting;
  }
  auto maximized = w->is_maximized();
  const bool was_maximized = maximized && *maximized;
  // The maximized state is noted and then left before the rectangle is read, so that the
  // remembered rectangle is the normal one.
  if (was_maximized) (void)w->unmaximize();
  auto before = outer_rect(*w);
  if (!before) return;
  auto t = speaker_tags::beside_meeting_rect(screen_rect(monitor->work_area), monitor->scale_factor);
  apply_window_rect(*w, t);
  // Read back rather than assumed, since the system may adjust what was asked for. If it cannot be
  // read, no placement is remembered.
  auto put = outer_rect(*w);
  if (!put) return;
  BesideMeetingPlacement placed;
  placed.meeting_id = std::move(meeting_id);
  // The first placement's origin is kept over repeated moves. A window moved from x = 100 to 1200
  // and then placed again still remembers 100, not 1200.
  placed.rect_before = earlier ? earlier->rect_before : *before;
  placed.was_maximized = earlier ? earlier->was_maximized : was_maximized;
  placed.rect_put = *put;
  {
    std::lock_guard lock(d->beside_meeting_mutex);
    d->beside_meeting = placed;
  }
  log::info(target, "window beside meeting: moved");
}

}  // namespace vornu::prompt

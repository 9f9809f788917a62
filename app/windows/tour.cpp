/*
 * Plays the tour in a window of its own and ties that window to one recording through a session
 * slot kept in the services. The play command checks the caller, the address and the meeting id,
 * clears an earlier tour window, starts the recording, stores its session id in the slot and only
 * then opens the window. Taking the id empties the slot, so when several paths end the same tour,
 * just the first one gets an id to stop. The end commands are synchronous up to that point and
 * leave the stopping to a task on the runtime.
 */
#include "app/windows/tour.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/bridge/families.hpp"
#include "app/bridge/recording.hpp"
#include "app/windows/main_window.hpp"
#include "app/detection/prompt.hpp"
#include "app/shell/services.hpp"
#include "app/shell/state.hpp"
#include "app/strings/strings.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/recorder/stop.hpp"

namespace vornu::tour {
namespace {

constexpr std::string_view target = "vornu::tour";
constexpr std::string_view tour_path = "/tour/play";
constexpr auto replaced_window_limit = std::chrono::seconds(2);
constexpr auto replaced_window_poll = std::chrono::milliseconds(20);

constexpr double u32_max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// Rounds to a whole pixel count. The negated comparison also sends NaN to 0, and the clamp must
// come before the cast, because converting a double outside the target's range is undefined. So
// -3.2 gives 0 and 2.5 gives 3.
std::uint32_t nearest(double v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::round(v), u32_max));
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Null without an app, without services or when the services hold no slot, so callers test the
// result before use.
std::shared_ptr<background::TourSessionSlot> tour_slot(const shell::App& app) {
  auto sv = app ? app->try_state<app::Services>() : nullptr;
  return sv ? sv->tour : nullptr;
}

void end_tour_now(const shell::App& app, std::string_view reason, bool close_window);

void destroy_tour_window(const shell::App& app) {
  if (auto w = app ? app->window(tour_label) : nullptr) (void)w->destroy();
}

// Takes the app and the id by value because the task outlives the call that spawned it. The
// recorder can stop a session by id, which leaves a newer recording alone; the link can only stop
// the current one, so its id is compared first.
rt::Task<void> tour_stop_task(shell::App app, std::string session_id) {
  try {
    auto st = app->try_state<state::AppState>();
    bool stopped = false;
    if (st && st->recorder) {
      stopped = co_await stop_session_by_id(st->recorder, session_id, StopTrigger::Manual);
    } else if (st && st->recorder_link && st->recorder_link->recording_session_id() == session_id) {
      co_await st->recorder_link->stop_current_session(StopTrigger::Manual);
      stopped = true;
    }
    if (!stopped) log::info(target, "tour: its recording had already stopped");
  } catch (const std::exception& e) {
    log::warn(target, "tour: stopping its recording failed: {}", e.what());
  } catch (...) {
    log::warn(target, "tour: stopping its recording failed");
  }
}

// The text for the log only: the page just gets "failed". The refusal is read only when the kind
// is Refused, and a refusal without a case of its own shares the label of a failed start.
std::string_view outcome_label(const bridge::StartOutcome& o) {
  if (o.kind != bridge::StartOutcome::Kind::Refused) return "start-failed";
  switch (o.refusal) {
    case StartRefusal::UpdateRequired:
      return "update-required";
    case StartRefusal::SignedOut:
      return "signed-out";
    case StartRefusal::ConsentNeeded:
      return "consent";
    case StartRefusal::InvalidMeeting:
      return "invalid-meeting";
  }
  return "start-failed";
}

// The started recording is the tour's note: the current recording has this id and meeting.
std::optional<std::string> tour_note_session(state::AppState& st, const std::string& meeting_id) {
  if (!st.recorder) return std::nullopt;
  auto id = recording_session_id(*st.recorder);
  if (!id) return std::nullopt;
  // The session id and the status are two separate reads, and the recording may change between
  // them. Comparing the ids as well as the meeting rejects such a mixed pair.
  auto status = recorder_status(*st.recorder);
  if (!status.current || status.current->id != *id || status.current->meeting_id != meeting_id) return std::nullopt;
  return id;
}

std::optional<std::string> current_recording(state::AppState& st) {
  if (st.recorder) return recording_session_id(*st.recorder);
  return st.recorder_link ? st.recorder_link->recording_session_id() : std::nullopt;
}

// The tour window's outer rectangle placed on `monitor` (each request's error ignored).
void place_tour_window(shell::Window& w, const shell::Monitor& monitor) {
  // Moves the window to the target monitor before measuring it, because the frame's size in pixels
  // can depend on the scale of the monitor the window is on.
  const auto& area = monitor.work_area;
  (void)w.set_outer_position(area.position);
  // Both stay 0 when either size can't be read, and the fitted rectangle is then used whole as the
  // inner size.
  std::uint32_t frame_w = 0, frame_h = 0;
  auto outer = w.outer_size();
  auto inner = w.inner_size();
  if (outer && inner) {
    frame_w = nearest(outer->width - inner->width);
    frame_h = nearest(outer->height - inner->height);
  }
  auto r = fit_tour_rect(prompt::screen_rect(area), monitor.scale_factor, frame_w, frame_h);
  // The fit gives an outer rectangle while the window takes an inner size, so the frame comes off
  // again. The comparison keeps the unsigned subtraction from wrapping.
  const double width = r.width > frame_w ? r.width - frame_w : 0;
  const double height = r.height > frame_h ? r.height - frame_h : 0;
  (void)w.set_inner_size_physical(shell::Size{width, height});
  (void)w.set_outer_position(shell::Position{static_cast<double>(r.x), static_cast<double>(r.y)});
}

bridge::Reply refuse(std::string_view text) { return std::unexpected(std::string(text)); }

rt::Task<bridge::Reply> tour_play(bridge::Call& call, const bridge::Args& args) {
  auto& st = *call.state;
  auto app = call.app;
  // The command's gate admits the server's page; this narrows it to the main window, whose page is
  // later switched to the note.
  if (!call.window || call.window->label() != window::main_label) {
    log::warn(target, "tour: refused forbidden (not the main window)");
    co_return refuse(bridge::not_allowed);
  }
  auto address = url::Url::parse(args.text("url"));
  if (!address || !window::is_tour_page(st.origins.server, *address)) {
    log::warn(target, "tour: refused forbidden (not the tour page)");
    co_return refuse("forbidden");
  }
  const auto meeting_id = args.text("meetingId");
  std::optional<url::Url> note;
  // Built this early so that an id without a meeting page is refused before a recording exists.
  // The address is opened at the very end.
  if (auto text = api::meeting_page_url(st.server_url, meeting_id))
    if (auto u = url::Url::parse(*text)) note = *u;
  if (!note) {
    log::warn(target, "tour: refused forbidden (not a meeting id)");
    co_return refuse("forbidden");
  }
  auto slot = tour_slot(app);
  if (!slot) co_return refuse("failed");
  // Comes before the replacement below, so an earlier tour that is still recording refuses the new
  // one instead of losing its window.
  const std::uint32_t busy = st.recorder ? recorder_busy(*st.recorder)
                                         : st.recorder_link ? st.recorder_link->busy_flags() : 0;
  if (state::recording_flag(busy)) {
    log::info(target, "tour: refused busy");
    co_return refuse("busy");
  }

  if (auto earlier = app->window(tour_label)) {
    // Emptied before the window is destroyed, so an end_tour that runs during the closing finds no
    // session to stop.
    auto taken = slot->take();
    log::info(target, "tour: ended reason=replaced session={}", taken.value_or("-"));
    (void)earlier->destroy();
    // Drops this handle, then waits until the app no longer knows the label, since the new window
    // uses the same one. Looking every 20 ms for 2 s makes about a hundred tries before the
    // refusal.
    earlier.reset();
    const auto deadline = std::chrono::steady_clock::now() + replaced_window_limit;
    while (app->window(tour_label)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(target, "tour: refused failed (the earlier tour window is still closing)");
        co_return refuse("failed");
      }
      co_await rt::sleep_for(replaced_window_poll);
    }
  }

  std::optional<url::Url> main_page;
  if (auto main = app->window(window::main_label))
    if (auto u = main->url()) main_page = *u;

  auto outcome = co_await bridge::start_recording(app, meeting_id, main_page, true, StartTrigger::Manual);
  switch (outcome.kind) {
    case bridge::StartOutcome::Kind::Started:
      break;
    case bridge::StartOutcome::Kind::AlreadyStarting:
      log::info(target, "tour: refused busy");
      co_return refuse("busy");
    case bridge::StartOutcome::Kind::Refused:
      if (outcome.refusal == StartRefusal::ConsentNeeded) {
        // Consent given later must not start the tour's note.
        std::lock_guard lock(st.pending_start_mutex);
        // Other requests can run during the await, so the pending start is dropped only if it is
        // for this meeting.
        if (st.pending_start && st.pending_start->meeting == meeting_id) st.pending_start.reset();
      }
      [[fallthrough]];
    case bridge::StartOutcome::Kind::Failed:
      log::info(target, "tour: refused failed ({})", outcome_label(outcome));
      co_return refuse("failed");
  }

  // A recording that is not the tour's note stays as it is: an ordinary recording, shown in the
  // tray and stopped from there or the page like any other.
  auto session = tour_note_session(st, meeting_id);
  if (!session) {
    log::info(target, "tour: refused failed (not recording the tour note)");
    co_return refuse("failed");
  }
  // Stored before the window exists, so a tour ended while the window opens still finds the
  // recording to stop.
  slot->set(*session);

  auto monitor = window::pick_monitor(app);
  const auto& texts = strings::table(st.english());
  shell::WindowOptions o;
  o.label = std::string(tour_label);
  o.url = address->href();
  o.title = std::string(texts.tour_window_title);
  o.inner_size = shell::Size{960, 540};
  o.min_inner_size = shell::Size{480, 270};
  // Stays hidden until it has been sized and placed, so it doesn't appear in one spot and jump to
  // another.
  o.visible = false;
  o.init_script = shell::InitScript{tour_window_script(api::origin_text(st.origins.server)), true};
  // The handler lives as long as the window, past the end of this coroutine, so it keeps its own
  // copy of the origins.
  o.on_navigation = [origins = st.origins](const url::Url& u) { return tour_navigation_handler(origins, u); };
  o.on_new_window = [](const url::Url& u, const shell::NewWindowFeatures&) { return tour_new_window_handler(u); };
  auto created = app->create_window(std::move(o));
  // Folds a failed creation and a failed show into one result, so both are handled by the same
  // branch below.
  shell::Result<> shown;
  if (!created) shown = std::unexpected(created.error());
  if (created) {
    if (monitor) place_tour_window(**created, *monitor);
    shown = (*created)->show();
    if (shown) (void)(*created)->set_focus();
  }
  if (!shown) {
    log::warn(target, "tour: cannot open the tour window: {}", shown.error());
    // An empty slot means another path has already taken the session, and it isn't stopped a
    // second time here.
    if (auto taken = slot->take(); taken && st.recorder)
      (void)co_await stop_session_by_id(st.recorder, *taken, StopTrigger::Manual);
    co_return refuse("failed");
  }

  // The recording may have stopped, or the tour ended, while the window opened. Only if the slot
  // and the recorder both still name this session does the main window move to the note.
  if (slot->get() == session && current_recording(st) == session) {
    window::open_server_page(app, *note);
    prompt::place_window_beside_meeting(app, meeting_id);
    log::info(target, "tour: started session={}", *session);
    co_return bridge::null_reply();
  }
  (void)slot->take();
  destroy_tour_window(app);
  log::info(target, "tour: refused failed (the recording stopped while the tour window opened)");
  co_return refuse("failed");
}

// The calling page's own window is destroyed inside end_tour, so the page may be gone before this
// reply reaches it.
rt::Task<bridge::Reply> tour_ended(bridge::Call& call, const bridge::Args&) {
  end_tour(call.app, "video", true);
  co_return bridge::null_reply();
}

rt::Task<bridge::Reply> tour_close(bridge::Call& call, const bridge::Args&) {
  end_tour(call.app, "closed", true);
  co_return bridge::null_reply();
}

}  // namespace

// Works in physical pixels. A 1920 × 1040 area at the origin with scale 1 and a 16 × 39 frame
// leaves 1500 beside the panel; the content keeps its full 960 × 540, and the outer 976 × 579
// lands at (262, 230).
ScreenRect fit_tour_rect(const ScreenRect& w, double scale, std::uint32_t fw, std::uint32_t fh) {
  // NaN needs its own test: every comparison with it is false, so std::max would return it
  // unchanged.
  const double s = std::isnan(scale) ? 0.5 : std::max(scale, 0.5);
  const std::uint32_t panel = nearest(420 * s);
  const std::uint32_t available = w.width > panel ? w.width - panel : w.width;
  const std::uint32_t room_w = available > fw ? available - fw : 0;
  const std::uint32_t room_h = w.height > fh ? w.height - fh : 0;
  const double base_w = std::max(960 * s, 1.0), base_h = std::max(540 * s, 1.0);
  // The smallest ratio keeps the shape, and 1.0 stops enlargement. With a 1366 × 728 area, scale
  // 1.5 and no frame, 736 / 1440 wins and the content becomes 736 × 414.
  const double k = std::min({room_w / base_w, room_h / base_h, 1.0});
  const std::uint32_t content_w = std::min(room_w, nearest(base_w * k));
  const std::uint32_t content_h = std::min(room_h, nearest(base_h * k));
  const std::uint32_t outer_w = std::min(available, saturating_add(content_w, fw));
  const std::uint32_t outer_h = std::min(w.height, saturating_add(content_h, fh));
  // Widened to 64 bits because a monitor left of or above the primary one has negative
  // coordinates, which would wrap if added to an unsigned 32-bit value.
  return ScreenRect{static_cast<std::int32_t>(w.x + static_cast<std::int64_t>((available - outer_w) / 2)),
                    static_cast<std::int32_t>(w.y + static_cast<std::int64_t>((w.height - outer_h) / 2)), outer_w,
                    outer_h};
}

std::string tour_window_script(std::string_view server_origin_text) {
  const std::string members = fmt::format("{}: () => invoke('{}'), {}: () => invoke('{}')", "ended",
                                          "bridge_tour_ended", "close", "bridge_tour_close");
  // Doubled braces are the formatter's escape for single ones. The script leaves frames, other
  // origins and other paths untouched. It looks the shell up on each call rather than at load, and
  // turns a missing shell into a rejected promise. The origin and path enter as JSON strings,
  // which are valid JavaScript literals.
  return fmt::format(R"js((function () {{
  "use strict";
  var ORIGIN = {};
  var PATH = {};
  if (window.top !== window.self) return;
  if (window.location.origin !== ORIGIN) return;
  if (window.location.pathname !== PATH) return;
  if (window.vornuNative !== undefined) return;
  function invoke(command, args) {{
    try {{
      var shell = window.__VORNU_IPC__;
      if (!shell || typeof shell.invoke !== "function") throw new Error("the program is not reachable");
      return shell.invoke(command, args || {{}});
    }} catch (e) {{
      return Promise.reject(e);
    }}
  }}
  var native = Object.freeze({{ tourWindow: Object.freeze({{ {} }}) }});
  Object.defineProperty(window, "vornuNative", {{ value: native, writable: false, configurable: false, enumerable: true }});
}})();
)js",
                     window::json_string(server_origin_text), window::json_string(tour_path), members);
}

bool tour_navigation_handler(const window::AppOrigins& origins, const url::Url& address) {
  if (address.href() == "about:blank" || window::is_tour_page(origins.server, address)) return true;
  log::warn(target, "tour: navigation refused (scheme {})", address.scheme());
  return false;
}

bool tour_new_window_handler(const url::Url& address) {
  log::warn(target, "tour: new window refused (scheme {})", address.scheme());
  return false;
}

// Lets no exception out, so callers can end the tour without a guard of their own.
void end_tour(const shell::App& app, std::string_view reason, bool close_window) {
  if (!app) return;
  try {
    end_tour_now(app, reason, close_window);
  } catch (const std::exception& e) {
    log::warn(target, "tour: ending it failed: {}", e.what());
  } catch (...) {
    log::warn(target, "tour: ending it failed");
  }
}

namespace {

void end_tour_now(const shell::App& app, std::string_view reason, bool close_window) {
  auto slot = tour_slot(app);
  // Taken before the window is closed, so a second call made meanwhile gets nothing. The window is
  // closed even when the slot was empty, which clears one left over from a finished recording.
  auto taken = slot ? slot->take() : std::nullopt;
  if (close_window) destroy_tour_window(app);
  if (!taken) {
    log::info(target, "tour: ended reason={} (no tour recording)", reason);
    return;
  }
  log::info(target, "tour: ended reason={} session={}", reason, *taken);
  window::show_main_window(app);
  auto st = app->try_state<state::AppState>();
  if (st && st->runtime) st->runtime->spawn("tour-stop", tour_stop_task(app, *taken));
}

}  // namespace

}  // namespace vornu::tour

namespace vornu::bridge {

// The last two names must match those written into tour_window_script, or the page's calls reach
// no command.
std::vector<Command> tour_commands() {
  return {
      {"bridge_tour_play", Gate::ServerPage, {{"meetingId", ArgKind::Text}, {"url", ArgKind::Text}},
       tour::tour_play},
      {"bridge_tour_ended", Gate::TourWindow, {}, tour::tour_ended},
      {"bridge_tour_close", Gate::TourWindow, {}, tour::tour_close},
  };
}

}  // namespace vornu::bridge

/*
 * Builds the tray icon and the main window's menu, carries out what their items ask for, and keeps
 * the tray's texts and icon in step with the recorder. create_tray assembles the items, registers
 * them with the app as a shared TrayMenu and starts a status task that redraws when something
 * differs. on_menu_event maps item ids from both menus to direct calls or to tasks on the runtime.
 * The status task and the relabeler derive their text from the same snapshot and the same
 * function, so they agree. What outlives a single action holds the app weakly, so the tray doesn't
 * keep it alive.
 */
#include "app/windows/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include "app/shell/background.hpp"
#include "app/bridge/prompts.hpp"
#include "app/bridge/recording.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/windows/main_window.hpp"
#include "app/detection/prompt.hpp"
#include "app/shell/services.hpp"
#include "app/windows/speaker_tags_dump.hpp"
#include "app/shell/state.hpp"
#include "app/strings/strings.hpp"
#include "app/windows/tray_images.hpp"
#include "app/shell/updater.hpp"
#include "config/build.hpp"
#include "core/audio/capture_source.hpp"
#include "core/base/log.hpp"
#include "core/image/png.hpp"
#include "core/api/endpoints.hpp"
#include "core/api/errors.hpp"
#include "core/api/server.hpp"
#include "core/recorder/stop.hpp"
#include "core/runtime/thread.hpp"
#include "core/system/calendar_time.hpp"

namespace vornu::tray {
namespace {

constexpr std::string_view target = "vornu::tray";
using Kind = SessionState::Kind;
using language::Language;

const strings::Table& texts(Language l) { return strings::table(l == Language::English); }

Language app_language(const state::AppState& st) {
  return st.english() ? Language::English : Language::Japanese;
}

// Hours appear only once needed: 75 gives "01:15" and 3725 gives "1:02:05". A negative value,
// possible when the clock is set back, shows as "00:00".
std::string elapsed_text(std::int64_t s) {
  if (s < 0) s = 0;
  if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Japanese uses the 24-hour form and English the 12-hour one, where hour 0 and hour 12 both print
// as 12: five past midnight is "0:05" or "12:05 AM".
std::string local_clock_time(UtcTime t, Language l) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  system::local_tm(secs, tm);
  if (l == Language::Japanese) return fmt::format("{}:{:02}", tm.tm_hour, tm.tm_min);
  int h = tm.tm_hour % 12;
  return fmt::format("{}:{:02} {}", h == 0 ? 12 : h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string counts(std::uint64_t done, std::uint64_t total) { return fmt::format("{}/{}", done, total); }

std::string uploading(const strings::Table& t, const SessionSummary& s) {
  auto a = std::to_string(s.uploaded), b = std::to_string(s.chunks);
  return strings::with_texts(t.tray_uploading, {a, b});
}

// The services' clock wins, so that all tray times follow the program's clock. The fallback is
// created once and shared by later calls.
std::shared_ptr<const Clock> clock_of(const shell::App& app) {
  auto sv = app->try_state<app::Services>();
  if (sv && sv->clock) return sv->clock;
  static const auto system = std::make_shared<SystemClock>();
  return system;
}

// The recorder's snapshot; for a recorder seen only through its link, what its flags say.
RecorderStatus snapshot(const shell::App& app, state::AppState& st, UtcTime now) {
  if (st.recorder) return recorder_status(*st.recorder);
  RecorderStatus s;
  const bool recording = st.recorder_link && state::recording_flag(st.recorder_link->busy_flags());
  // The link tells whether it records but not since when. The first look that finds it recording
  // stores its own time and an idle look clears it, so the elapsed time counts from that first
  // sight. The lock is needed because the status task and the relabeler both come through here.
  auto menu = app->try_state<TrayMenu>();
  std::optional<UtcTime> since;
  if (menu) {
    std::lock_guard lock(menu->link_mutex);
    if (!recording) menu->link_recording_since.reset();
    else if (!menu->link_recording_since) menu->link_recording_since = now;
    since = menu->link_recording_since;
  }
  if (recording) {
    s.recording = true;
    SessionSummary current;
    current.id = st.recorder_link->recording_session_id().value_or("");
    current.state = SessionState::recording();
    current.started_at = since.value_or(now);
    s.current = current;
  }
  return s;
}

// A current session that is uploading or processing doesn't count, so the toggle already offers a
// new start at that stage.
bool is_recording(const RecorderStatus& s) { return s.current && s.current->state.kind == Kind::Recording; }

// Guards synchronous handlers. It can't guard a spawned task, whose exceptions arise after the
// handler has returned, so the tasks here catch their own.
void catch_all(std::string_view what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::warn(target, "tray: {} failed: {}", what, e.what());
  } catch (...) {
    log::warn(target, "tray: {} failed", what);
  }
}

// Without application state or a runtime the task is dropped and nothing is reported.
void spawn(const shell::App& app, std::string name, rt::Task<void> task) {
  auto st = app->try_state<state::AppState>();
  if (st && st->runtime) st->runtime->spawn(std::move(name), std::move(task));
}

rt::Task<void> open_task(shell::App app) {
  try {
    co_await window::route(app);
  } catch (...) {
    log::warn(target, "tray: opening the main window's page failed");
  }
}

rt::Task<void> toggle_task(shell::App app) {
  try {
    auto st = app->try_state<state::AppState>();
    if (!st) co_return;
    auto now = clock_of(app)->utc_now();
    // Decides by the recorder's state at the moment the task runs. The item's text is written by
    // the status task and can lag behind, so it doesn't count here.
    if (is_recording(snapshot(app, *st, now))) {
      if (st->recorder) co_await stop_recording(st->recorder);
      else if (st->recorder_link) co_await st->recorder_link->stop_current_session(api::StopTrigger::Manual);
      co_return;
    }
    (void)co_await bridge::start_recording(app, std::nullopt, std::nullopt, false, StartTrigger::Manual);
  } catch (const std::exception& e) {
    log::warn(target, "tray: start or stop failed: {}", e.what());
  } catch (...) {
    log::warn(target, "tray: start or stop failed");
  }
}

rt::Task<void> new_note_task(shell::App app) {
  try {
    auto st = app->try_state<state::AppState>();
    if (!st) co_return;
    // The item is disabled while recording, but only from the status task's next pass on, so a
    // click can still arrive in between.
    if (is_recording(snapshot(app, *st, clock_of(app)->utc_now()))) {
      log::info(target, "tray: new note ignored while recording");
      co_return;
    }
    // Shown before the request goes out, so the window is in front while the server answers and
    // stays there if the request fails.
    window::show_main_window(app);
    if (!st->api) {
      log::info(target, "tray: new note failed: {}", "no API client");
      co_return;
    }
    std::string title(texts(app_language(*st)).untitled_note);
    auto created = co_await api::api_create_meeting(st->api, std::move(title));
    if (!created) {
      log::info(target, "tray: new note failed: {}", api::api_error_fmt(created.error()));
      // When the server says the user is signed out, the router picks the fitting page. Other
      // failures leave the window's page as it was.
      if (api::classify_api_error(created.error()).kind == api::ServerFailure::Kind::SignedOut)
        co_await window::route(app);
      co_return;
    }
    log::info(target, "tray: new note created");
    // An id that names no meeting page opens the server's base address.
    std::optional<url::Url> page;
    if (auto text = api::meeting_page_url(st->server_url, *created))
      if (auto u = url::Url::parse(*text)) page = *u;
    window::open_server_page(app, page);
  } catch (const std::exception& e) {
    log::info(target, "tray: new note failed: {}", e.what());
  } catch (...) {
    log::info(target, "tray: new note failed: {}", "unknown error");
  }
}

// Detection treats the recorder as busy while it records, while a start waits for consent
// (for up to 600 s) and for 10 s after any start request.
bool detection_busy(const shell::App& app, state::AppState& st) {
  if (st.recorder_link && state::recording_flag(st.recorder_link->busy_flags())) return true;
  const auto now = std::chrono::steady_clock::now();
  {
    // Each lock covers just its own read and is released before the next one is taken, so this
    // function sets no lock order.
    std::lock_guard lock(st.pending_start_mutex);
    if (st.pending_start && now - st.pending_start->requested_at < std::chrono::seconds(600)) return true;
  }
  if (auto d = app->try_state<state::Detection>()) {
    std::lock_guard lock(d->start_request_mutex);
    if (d->last_start_request && now - *d->last_start_request < std::chrono::seconds(10)) return true;
  }
  return false;
}

// Opens the meeting's page without recording. An id that gives no address leads to the server's
// base page.
void open_meeting_note(const shell::App& app, state::AppState& st, const std::string& meeting_id) {
  window::show_main_window(app);
  std::optional<url::Url> page;
  if (auto text = api::meeting_page_url(st.server_url, meeting_id))
    if (auto u = url::Url::parse(*text)) page = *u;
  window::open_server_page(app, page);
}

// Treats the click as an accepted prompt when detection is idle and the meeting is still in the
// upcoming list. In all other cases, including a missing detection state, it just opens the
// meeting's page. The id is a copy, because the menu entry may change while the task waits.
rt::Task<void> next_meeting_task(shell::App app, std::string meeting_id) {
  constexpr std::string_view prompt_target = "vornu::prompt";
  try {
    auto st = app->try_state<state::AppState>();
    auto d = app->try_state<state::Detection>();
    if (!st) co_return;
    bool found = false, took_prompt = false;
    std::optional<MeetingLink> join_link;
    if (d && !detection_busy(app, *st)) {
      const auto at = clock_of(app)->utc_now();
      // The lookup, the withdrawal of the prompt and the mark as seen share one call, so they work
      // on the same list. The join link is parsed into a local here, because the iterator is of no
      // use once the call has returned.
      d->with_state([&](DetectionState& s) {
        auto it = std::find_if(s.upcoming.begin(), s.upcoming.end(),
                               [&](const api::UpcomingMeeting& m) { return m.id == meeting_id; });
        if (it == s.upcoming.end()) return;
        found = true;
        if (it->joinUrl) join_link = parse_meeting_link(*it->joinUrl);
        // A waiting prompt is withdrawn whichever meeting it is for. Its windows are closed later,
        // outside the state call.
        took_prompt = s.pending_prompt.has_value();
        s.pending_prompt.reset();
        (void)mark_meeting_seen(s, meeting_id, at, false);
      });
    }
    if (!found) {
      log::info(prompt_target, "tray: next meeting opened (recording, or not in the list)");
      open_meeting_note(app, *st, meeting_id);
      co_return;
    }
    bridge::mark_app_opened(app);
    if (took_prompt) bridge::close_prompt_windows(app);
    log::info(prompt_target, "tray: take notes for the next meeting");
    // As an accepted calendar prompt: the note, the window beside the meeting, the refusal's
    // notice, and the join link opened whether the recording started or not.
    auto started = prompt::start_prompted_recording(app, meeting_id, std::move(join_link), StartTrigger::Calendar);
    co_await std::move(started);
  } catch (const std::exception& e) {
    log::warn(prompt_target, "tray: the next meeting failed: {}", e.what());
  } catch (...) {
    log::warn(prompt_target, "tray: the next meeting failed");
  }
}

// Goes from a configuration test through an optional check and download to the installation. A
// notice tells the user when updates aren't configured, when the check fails, when nothing is new
// and when the installation has to wait.
rt::Task<void> check_updates_task(shell::App app) {
  constexpr std::string_view updater_target = "vornu::updater";
  auto st = app->try_state<state::AppState>();
  auto sv = app->try_state<app::Services>();
  if (!st) co_return;
  const auto& t = texts(app_language(*st));
  auto notice = [&](std::string_view body) { background::show_background_notice(app, std::string(body)); };
  try {
    auto deps = sv ? sv->self_update : nullptr;
    if (!deps || !deps->downloaded || !updater::updates_configured(app->context().plugins)) {
      log::info(updater_target, "update check (tray): {}", "updates are not configured in this build");
      notice(t.tray_update_failed);
      co_return;
    }
    // An update downloaded earlier is used at once, without asking the server again.
    if (!deps->downloaded->holds()) {
      auto checked = co_await self_update::check_and_download_update(*deps);
      if (!checked) {
        log::info(updater_target, "update check (tray): {}", checked.error());
        notice(t.tray_update_failed);
        co_return;
      }
      // A check that succeeds but leaves nothing downloaded means there is no newer build.
      if (!deps->downloaded->holds()) {
        log::info(updater_target, "update check (tray): up to date");
        notice(t.tray_up_to_date);
        co_return;
      }
    }
    // Any flag postpones the installation, not only the recording one. The download stays in
    // place, so a later click gets here without a new check.
    const std::uint32_t busy = st->recorder_link ? st->recorder_link->busy_flags() : 0;
    if (busy != 0) {
      notice(t.tray_update_ready);
      co_return;
    }
    // Copies the shared pointer, so the dependencies stay alive while the installation runs on the
    // runtime's blocking side.
    auto install = [deps] { return self_update::install_update(*deps); };
    (void)co_await st->runtime->run_blocking(std::move(install));
  } catch (const std::exception& e) {
    log::info(updater_target, "update check (tray): {}", e.what());
    notice(t.tray_update_failed);
  } catch (...) {
    log::info(updater_target, "update check (tray): {}", "unknown error");
    notice(t.tray_update_failed);
  }
}

// Opens the onboarding page in the main window first and then starts the sign-in in the browser.
// If the address can't be parsed, the server's base page is opened instead.
void sign_in_from_menu(const shell::App& app) {
  window::show_main_window(app);
  auto st = app->try_state<state::AppState>();
  if (!st) return;
  auto u = url::Url::parse(api::onboarding_url(st->server_url, false, st->english() ? "en" : "ja"));
  window::open_server_page(app, u ? std::optional<url::Url>(*u) : std::nullopt);
  if (auto sv = app->try_state<app::Services>()) pairing::start_browser_sign_in(sv->browser_sign_in, false);
}

void dump_speaker_tags_from_menu(const shell::App& app) {
  auto st = app->try_state<state::AppState>();
  std::shared_ptr<speaker_tags::SpeakerTagsOpener> opener;
  if (st && st->audio) opener = st->audio->speaker_reader_opener(1);
  if (!opener) {
    log::info(target, "speaker tags dump: not available on this platform");
    return;
  }
  auto dir = app->paths().app_local_data_dir();
  if (!dir) {
    log::warn(target, "speaker tags dump: no data folder: {}", dir.error());
    return;
  }
  auto folder = *dir / "logs" / "speaker-tags";
  try {
    // Runs on a thread of its own so that the menu stays responsive. The closure owns the app
    // handle, the opener and a copy of the dump function, since the detached thread outlives this
    // call. Starting a thread can throw std::system_error, which is what the catch is for.
    rt::spawn_thread("vornu-speaker-dump", [app, folder, opener, dump = speaker_tags_dump()]() {
      if (dump) dump(app, folder, opener);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(target, "speaker tags dump: cannot start: {}", e.what());
  }
}

// How long until the shown elapsed time moves on: to the next whole second of the recording on
// the program's clock, at least a twentieth of a second, at most one second.
rt::Duration until_next_second(const RecorderStatus& status, UtcTime now) {
  using namespace std::chrono;
  // At 12.3 s elapsed the wait is 0.7 s. At 12.98 s the remaining 20 ms are raised to 50 ms, which
  // avoids a burst of tiny waits around the second's edge.
  if (!status.current) return seconds(1);
  auto elapsed = now - status.current->started_at;
  // A start in the future gives a negative remainder, and the subtraction below would then exceed
  // one second.
  if (elapsed < UtcTime::duration::zero()) return seconds(1);
  auto left = seconds(1) - (elapsed % seconds(1));
  return std::clamp<rt::Duration>(duration_cast<rt::Duration>(left), milliseconds(50), seconds(1));
}

// Keeps the status line, the toggle, the new-note state, the tooltip and the icon in step: on
// every change the recorder publishes and, while recording, once a second on the program's
// clock. Idle, it sleeps until the recorder's next change.
rt::Task<void> status_task(std::weak_ptr<shell::AppHandle> weak) {
  std::optional<rt::WatchReceiver<RecorderStatus>> changes;
  {
    // The strong handle lives only in this block. The subscription outlasts it and is what the
    // loop waits on.
    auto app = weak.lock();
    auto st = app ? app->try_state<state::AppState>() : nullptr;
    if (st && st->recorder) changes = st->recorder->subscribe_status();
  }
  // False matches the idle icon that create_tray has just set. The empty value below makes the
  // first pass write every text.
  bool icon_recording = false;
  std::optional<language::TrayStatus> shown;
  for (;;) {
    rt::Duration tick = std::chrono::seconds(1);
    bool recording = false;
    {
      // The strong handles end with this block, before the wait. Held across it, they would keep
      // the app alive for as long as an idle recorder stays silent.
      auto app = weak.lock();
      if (!app) co_return;
      auto menu = app->try_state<TrayMenu>();
      auto st = app->try_state<state::AppState>();
      auto icon = app->tray_icon(tray_id);
      // Ends the task for good, so the menu and the icon have to exist before it is spawned.
      if (!menu || !st || !icon) co_return;
      menu->status_passes.fetch_add(1);
      // Marks the present value as seen before the snapshot is read. A change that comes later
      // then wakes the wait below instead of being lost.
      if (changes) (void)changes->borrow_and_update();
      try {
        auto language = app_language(*st);
        const auto at = clock_of(app)->utc_now();
        auto status = snapshot(app, *st, at);
        language::TrayStatus now{tray_status_text(status, language, at), is_recording(status)};
        recording = now.recording;
        // Set before the shell calls, so the next pass still comes on time if one of them throws.
        if (recording) tick = until_next_second(status, at);
        // The text contains the elapsed time, so it differs about once a second while recording.
        // It also differs after a change of language.
        if (!shown || shown->text != now.text || shown->recording != now.recording) {
          const auto& t = texts(language);
          menu->status->set_text(now.text);
          menu->toggle->set_text(std::string(now.recording ? t.tray_stop : t.tray_start));
          menu->new_note->set_enabled(!now.recording);
          (void)icon->set_tooltip("Vornu — " + now.text);
          // The icon is decoded from its PNG on each switch, so it is touched only when recording
          // starts or stops, not on each second's text.
          if (now.recording != icon_recording) {
            auto image = now.recording ? recording_icon() : idle_icon();
            if (image)
              (void)icon->set_icon(std::move(*image));
            else
              log::warn(target, "tray: {}", image.error());
            // Set even when decoding failed; otherwise the warning would come back with every new
            // second.
            icon_recording = now.recording;
          }
          // Comes last, so a pass that threw halfway is repeated in full by the next one.
          shown = now;
        }
      } catch (const std::exception& e) {
        log::warn(target, "tray: the status update failed: {}", e.what());
      } catch (...) {
        log::warn(target, "tray: the status update failed");
      }
    }
    if (!changes) {
      // A recorder seen only through its link publishes nothing to wait on: look once a second.
      co_await rt::sleep_for(tick);
      continue;
    }
    if (recording) {
      // When the tick runs out first, the loop simply goes on and refreshes the elapsed time.
      const auto changed = co_await changes->changed_within(tick);
      if (changed == false) co_return;  // the recorder is gone
    } else if (!co_await changes->changed()) {
      co_return;
    }
  }
}

std::expected<shell::Icon, std::string> decoded(std::span<const std::uint8_t> png) {
  auto img = image::decode_png(png);
  if (!img) return std::unexpected("cannot decode the tray icon: " + img.error());
  return shell::Icon{std::move(img->pixels), img->width, img->height};
}

// Lets the language code rebuild labels without knowing the tray. Each method locks the weak
// handle anew, and once the app is gone it answers with false, an error or an empty status.
class TrayRelabeler final : public language::Relabeler {
 public:
  explicit TrayRelabeler(std::weak_ptr<shell::AppHandle> app) : app_(std::move(app)) {}
  bool main_window_exists() override {
    auto a = app_.lock();
    return a && a->window(window::main_label);
  }
  std::expected<std::shared_ptr<shell::Menu>, std::string> build_window_menu(Language l) override {
    auto a = app_.lock();
    if (!a) return std::unexpected(std::string("the application is gone"));
    return tray::build_window_menu(a, l);
  }
  std::expected<void, std::string> set_window_menu(std::shared_ptr<shell::Menu> menu) override {
    auto a = app_.lock();
    auto w = a ? a->window(window::main_label) : nullptr;
    if (!w) return std::unexpected(std::string("no main window"));
    return w->set_menu(std::move(menu));
  }
  bool tray_exists() override {
    auto a = app_.lock();
    return a && a->try_state<TrayMenu>() && a->tray_icon(tray_id);
  }
  language::TrayStatus tray_status(Language l) override {
    auto a = app_.lock();
    if (!a) return {};
    return current_tray_status(a, l);
  }
  // Needed beside the status task, which sleeps while idle and would leave the old language
  // standing. The next meeting's items aren't touched, as their texts arrive through
  // set_next_meeting, and neither is the enabled state of any item.
  void set_tray_labels(const language::TrayLabels& t) override {
    auto a = app_.lock();
    auto m = a ? a->try_state<TrayMenu>() : nullptr;
    if (!m) return;
    m->status->set_text(t.status);
    m->toggle->set_text(t.start_stop);
    m->open->set_text(t.open);
    m->new_note->set_text(t.new_note);
    m->recordings->set_text(t.recordings);
    m->settings->set_text(t.settings);
    m->version->set_text(t.version);
    // These two items exist only if create_tray made them, so their pointers may be null.
    if (m->check_updates) m->check_updates->set_text(t.check_for_updates);
    if (m->dump) m->dump->set_text(t.tree_dump);
    m->quit->set_text(t.quit);
    if (auto icon = a->tray_icon(tray_id)) (void)icon->set_tooltip(t.tooltip);
  }

 private:
  std::weak_ptr<shell::AppHandle> app_;
};

}  // namespace

std::expected<shell::Icon, std::string> idle_icon() { return decoded(app::tray_idle_png()); }
std::expected<shell::Icon, std::string> recording_icon() { return decoded(app::tray_recording_png()); }

// The current session decides first, then the first listed session in one of the handled states.
// If neither has anything to tell, the text says that nothing is recorded. `now` matters only for
// the elapsed time of a running recording.
std::string tray_status_text(const RecorderStatus& status, Language language, UtcTime now) {
  const auto& t = texts(language);
  if (const auto& s = status.current) {
    switch (s->state.kind) {
      case Kind::Recording: {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - s->started_at).count();
        return fmt::format("{} {}", t.tray_recording, elapsed_text(secs));
      }
      case Kind::Uploading:
        return uploading(t, *s);
      case Kind::Processing:
        return std::string(t.tray_processing);
      default:
        break;
    }
  }
  // Reached without a current session or when its state has no text of its own. Finished or
  // otherwise unhandled entries are passed over by the `continue`.
  for (const auto& s : status.sessions) {
    switch (s.state.kind) {
      case Kind::Uploading:
        if (s.resumed) {
          // Appended, not `" " + counts(...)`: g++ 12 warns wrongly (-Wrestrict) on that form.
          std::string tail;
          // Gives for instance " 3/10", with the space included. A session with no chunks gets an
          // empty tail, so the sentence ends without a stray blank or "0/0".
          if (s.chunks != 0) tail.append(1, ' ').append(counts(s.uploaded, s.chunks));
          auto at = local_clock_time(s.started_at, language);
          return strings::with_texts(t.tray_sending_resumed, {at, tail});
        }
        return uploading(t, s);
      // A listed session still marked as recording isn't the current one, so it is shown as being
      // processed.
      case Kind::Recording:
      case Kind::Processing:
        return std::string(t.tray_processing);
      default:
        continue;
    }
  }
  return std::string(t.tray_not_recording);
}

// Takes the time once and uses it for both the snapshot and the text, so a link's recording seen
// for the first time starts at zero.
language::TrayStatus current_tray_status(const shell::App& app, Language language) {
  auto st = app->try_state<state::AppState>();
  if (!st) return {std::string(texts(language).tray_not_recording), false};
  auto now = clock_of(app)->utc_now();
  auto s = snapshot(app, *st, now);
  return {tray_status_text(s, language, now), is_recording(s)};
}

// The ids are the contract with on_menu_event. "recordings", "settings" and "quit" are also used
// by the tray, so both menus reach the same branches.
shell::Result<std::shared_ptr<shell::Menu>> build_window_menu(const shell::App&, Language language) {
  using shell::MenuItem;
  const auto& t = texts(language);
  auto view = std::make_shared<shell::Menu>(std::vector{
      MenuItem::action("reload", std::string(t.menu_reload), true, "Ctrl+R"),
      MenuItem::action("home", std::string(t.tray_open)),
      MenuItem::separator(),
      MenuItem::action("recordings", std::string(t.tray_recordings)),
      MenuItem::action("settings", std::string(t.tray_settings)),
  });
  auto account = std::make_shared<shell::Menu>(std::vector{
      MenuItem::action("sign-in", std::string(t.menu_sign_in)),
      MenuItem::separator(),
      MenuItem::action("quit", std::string(t.tray_quit)),
  });
  return std::make_shared<shell::Menu>(std::vector{MenuItem::submenu(std::string(t.menu_view), view),
                                                   MenuItem::submenu(std::string(t.menu_account), account)});
}

// Order matters: the items are built, then registered with the app, then the icon is created, and
// the status task is spawned last because it stops at once if it finds any of them missing.
shell::Result<> create_tray(const shell::App& app) {
  using shell::MenuItem;
  auto st = app->try_state<state::AppState>();
  if (!st) return std::unexpected(std::string("no application state"));
  const auto language = app_language(*st);
  const auto& t = texts(language);
  auto m = std::make_shared<TrayMenu>();
  // Disabled because it only displays text. It starts as not recording, and the status task's
  // first pass puts the real state in.
  m->status = MenuItem::action("tray-status", std::string(t.tray_not_recording), false);
  m->toggle = MenuItem::action("tray-toggle", std::string(t.tray_start));
  m->open = MenuItem::action("tray-open", std::string(t.tray_open));
  m->new_note = MenuItem::action("tray-new-note", std::string(t.tray_new_note));
  m->recordings = MenuItem::action("recordings", std::string(t.tray_recordings));
  m->settings = MenuItem::action("settings", std::string(t.tray_settings));
  m->version = MenuItem::action("tray-version", fmt::format("{} {}", config::product_name, config::version), false);
  // The updates item and the dump item are left null when they don't apply, and other code tests
  // for that. The choice is made once, here.
  if (updater::updates_configured(app->context().plugins))
    m->check_updates = MenuItem::action("tray-check-updates", std::string(t.tray_check_updates));
  if (st->settings && st->settings->speaker_tags_debug())
    m->dump = MenuItem::action("tray-dump-speaker-tags", std::string(t.tray_dump_speaker_tags));
  m->quit = MenuItem::action("quit", std::string(t.tray_quit));
  // These three are created now but not put into the menu. set_next_meeting inserts and removes
  // them as meetings come and go.
  m->next_header = MenuItem::action("tray-next-header", std::string(t.tray_no_more_meetings), false);
  m->next_meeting = MenuItem::action("tray-next-meeting", std::string(t.tray_new_note));
  m->next_separator = MenuItem::separator();

  // set_next_meeting relies on the first three entries, so moving the status, the toggle or the
  // separator means changing its start position too.
  m->menu = std::make_shared<shell::Menu>(std::vector{m->status, m->toggle, MenuItem::separator(), m->open,
                                                      m->new_note, m->recordings, m->settings, MenuItem::separator(),
                                                      m->version});
  if (m->check_updates) m->menu->append(m->check_updates);
  if (m->dump) {
    m->menu->append(MenuItem::separator());
    m->menu->append(m->dump);
  }
  m->menu->append(MenuItem::separator());
  m->menu->append(m->quit);
  app->manage(m);

  // The app holds the icon and the icon holds this handler, so a strong handle in the capture
  // would form a cycle that is never freed.
  std::weak_ptr<shell::AppHandle> weak = app;
  shell::TrayIconOptions o;
  o.id = std::string(tray_id);
  auto idle = idle_icon();
  if (!idle) return std::unexpected(idle.error());
  o.icon = std::move(*idle);
  o.tooltip = std::string(config::product_name);
  o.menu = m->menu;
  o.menu_on_left_click = false;
  o.on_icon_event = [weak](const shell::TrayIconEvent& e) {
    // A press and its release arrive as separate events; acting on the release alone shows the
    // window once per click.
    if (e.kind != shell::TrayIconEvent::Kind::Click || e.button != shell::TrayIconEvent::Button::Left ||
        e.state != shell::TrayIconEvent::ButtonState::Up)
      return;
    if (auto a = weak.lock()) catch_all("showing the main window", [&] { window::show_main_window(a); });
  };
  if (auto icon = app->create_tray_icon(std::move(o)); !icon) return std::unexpected(icon.error());
  spawn(app, "tray-status", status_task(weak));
  return {};
}

void set_next_meeting(const shell::App& app, std::optional<NextMeetingEntry> entry) {
  auto m = app ? app->try_state<TrayMenu>() : nullptr;
  if (!m) return;
  std::optional<NextMeetingEntry> old;
  {
    // The lock covers only the stored entry, which on_menu_event reads under the same mutex. The
    // menu calls below run without it, so a click handler isn't held up by them.
    std::lock_guard lock(m->next_mutex);
    if (m->next == entry) return;
    old = std::exchange(m->next, entry);
  }
  if (entry) {
    m->next_header->set_text(entry->header);
    if (entry->meeting) m->next_meeting->set_text(entry->meeting->label);
  }
  // Items are moved only when their number changes. From one meeting to another just the texts are
  // rewritten, while going from a header alone to a header with a meeting removes the old items
  // and inserts the new set.
  const bool shape_changed = old.has_value() != entry.has_value() ||
                             (old && entry && old->meeting.has_value() != entry->meeting.has_value());
  if (!shape_changed) return;
  if (old) {
    if (old->meeting) (void)m->menu->remove(m->next_meeting);
    (void)m->menu->remove(m->next_header);
    (void)m->menu->remove(m->next_separator);
  }
  if (!entry) return;
  // Position 3 is right after the status, the toggle and the first separator. With a meeting the
  // three items go to 3, 4 and 5; with a header alone the separator follows at 4.
  std::size_t at = 3;
  auto insert = [&](const std::shared_ptr<shell::MenuItem>& item) {
    if (auto r = m->menu->insert(at++, item); !r) log::warn(target, "tray: cannot add the next meeting: {}", r.error());
  };
  insert(m->next_header);
  if (entry->meeting) insert(m->next_meeting);
  insert(m->next_separator);
}

// Handles the events of both menus. Quick actions run right here, those that wait for the recorder
// or the server become tasks, and an unknown id does nothing.
void on_menu_event(const shell::App& app, std::string_view id) {
  if (!app) return;
  catch_all(id, [&] {
    if (id == "home" || id == "tray-open") {
      // Brings the window forward at once, while the choice of its page may take longer and runs
      // as a task.
      window::show_main_window(app);
      spawn(app, "tray-open", open_task(app));
    } else if (id == "reload") {
      if (auto w = app->window(window::main_label)) (void)w->reload();
    } else if (id == "recordings") {
      window::show_main_window(app);
      window::open_local_page(app, window::LocalPage::Recordings);
    } else if (id == "settings") {
      window::show_main_window(app);
      window::open_local_page(app, window::LocalPage::Settings);
    } else if (id == "quit") {
      lifecycle::start_quit(app);
    } else if (id == "tray-toggle") {
      spawn(app, "tray-toggle", toggle_task(app));
    } else if (id == "sign-in") {
      sign_in_from_menu(app);
    } else if (id == "tray-new-note") {
      spawn(app, "tray-new-note", new_note_task(app));
    } else if (id == "tray-next-meeting") {
      // Reads the entry when the item is clicked and copies its id out, so the lock is released
      // before the task is spawned. An entry without a meeting leaves nothing to open.
      auto m = app->try_state<TrayMenu>();
      std::optional<std::string> meeting;
      if (m) {
        std::lock_guard lock(m->next_mutex);
        if (m->next && m->next->meeting) meeting = m->next->meeting->id;
      }
      if (meeting) spawn(app, "tray-next-meeting", next_meeting_task(app, *meeting));
    } else if (id == "tray-check-updates") {
      spawn(app, "tray-check-updates", check_updates_task(app));
    } else if (id == "tray-dump-speaker-tags") {
      dump_speaker_tags_from_menu(app);
    }
  });
}

// Returned by reference, so the function can be replaced as a whole. An empty one is allowed, as
// the dump thread tests it before the call.
SpeakerTagsDump& speaker_tags_dump() {
  // The opener opens its reader on the dump's own thread, which is what UI Automation wants.
  static SpeakerTagsDump dump = [](shell::App app, std::filesystem::path folder,
                                   std::shared_ptr<speaker_tags::SpeakerTagsOpener> opener) {
    speaker_dump::dump_speaker_tags(folder, opener.get(), app);
  };
  return dump;
}

std::shared_ptr<language::Relabeler> make_relabeler(const shell::App& app) {
  return std::make_shared<TrayRelabeler>(app);
}

}  // namespace vornu::tray

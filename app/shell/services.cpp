/*
 * Connects sign-in, background work and self-update to one application's shared state.
 * `wire_services` builds a `Services` object, hands it to the application and then fills the slots
 * that are still empty. A slot entry receives the application when it is called, looks up
 * `Services`, `AppState` or `Detection` through it, and ends quietly when one it needs is absent.
 * The remaining code packs dependencies for the background, updater and sign-in code: callbacks
 * that lock a weak handle before each use, or that share parts such as the recorder and the
 * settings.
 */
#include "app/shell/services.hpp"

#include "app/shell/app_setup.hpp"
#include "app/shell/auth.hpp"
#include "app/shell/background.hpp"
#include "app/shell/language.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/notice_texts.hpp"
#include "app/shell/self_update_facility.hpp"
#include "app/strings/user_texts.hpp"
#include "app/shell/updater.hpp"
#include "core/background/app_config_refresh.hpp"
#include "core/background/change_events.hpp"
#include "core/meeting_detect/meetings_refresh.hpp"
#include "app/detection/detection_pass.hpp"
#include "app/detection/prompt.hpp"
#include "core/captions/recorder_link.hpp"
#include "core/recorder/capture_slots.hpp"
#include "core/recorder/recorder.hpp"
#include "core/session_failure/session_failure.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "core/store/session_store.hpp"

namespace vornu::app {
namespace {

// What the managed state and its closures hold of the application is weak: the application
// owns them, and a strong handle would keep it alive for ever. The tasks hold a strong one.
using WeakApp = std::weak_ptr<shell::AppHandle>;

std::shared_ptr<Services> services_of(const shell::App& app) { return app ? app->try_state<Services>() : nullptr; }
std::shared_ptr<state::AppState> state_of(const shell::App& app) {
  return app ? app->try_state<state::AppState>() : nullptr;
}

std::size_t count_stored(const std::shared_ptr<SessionStore>& sessions) {
  return sessions ? store_list_sessions(*sessions).size() : 0;
}

// Only wakes the waiter in `wait_for_refresh`; the refresh itself runs in the meetings task. Once
// the application or its detection state is gone, the request does nothing.
std::function<void()> refresh_request(const WeakApp& weak) {
  return [weak] {
    auto app = weak.lock();
    if (auto d = app ? app->try_state<state::Detection>() : nullptr) d->refresh_requested.notify_one();
  };
}

std::function<void(std::string_view)> resume_request(const WeakApp& weak) {
  return [weak](std::string_view reason) {
    if (auto app = weak.lock()) background::resume_pending_uploads(app, reason);
  };
}

std::function<void(const std::string&)> background_notice(const WeakApp& weak) {
  return [weak](const std::string& body) {
    if (auto app = weak.lock()) background::show_background_notice(app, body);
  };
}

// Before the tray exists a language change has nothing to relabel.
class NothingToRelabel final : public language::Relabeler {
 public:
  bool main_window_exists() override { return false; }
  std::expected<std::shared_ptr<shell::Menu>, std::string> build_window_menu(language::Language) override {
    return std::unexpected(std::string("no window menu yet"));
  }
  std::expected<void, std::string> set_window_menu(std::shared_ptr<shell::Menu>) override { return {}; }
  bool tray_exists() override { return false; }
  language::TrayStatus tray_status(language::Language) override { return {}; }
  void set_tray_labels(const language::TrayLabels&) override {}
};

void set_language_from_cookie(state::AppState& st, api::CookieLanguage cookie) {
  auto l = cookie == api::CookieLanguage::English ? language::Language::English : language::Language::Japanese;
  set_app_language(st, l, true);
}

// The updater facility reached through the application while it exists.
class AppUpdaterFacility final : public shell::UpdaterFacility {
 public:
  explicit AppUpdaterFacility(WeakApp app) : app_(std::move(app)) {}
  shell::Result<std::unique_ptr<shell::UpdaterBuilder>> builder() override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application is gone"));
    return app->updater().builder();
  }

 private:
  WeakApp app_;
};

// The recorder is taken by value here and in `reopen_sources`, as is the client in
// `has_credential`: the coroutine frame then owns it while suspended, even if the closure that
// started it has gone. Without a recorder the counts are the default ones.
rt::Task<background::RecoveryCounts> recover(std::shared_ptr<Recorder> recorder) {
  if (!recorder) co_return background::RecoveryCounts{};
  auto outcomes = co_await recover_sessions(recorder, false);
  co_return background::count_outcomes(outcomes);
}

rt::Task<bool> has_credential(std::shared_ptr<api::ApiClient> client) {
  if (!client) co_return false;
  co_return co_await client->api_has_credential();
}

rt::Task<void> reopen_sources(std::shared_ptr<Recorder> recorder) {
  if (recorder) co_await reopen_live_sources(std::move(recorder));
}

rt::Task<void> install_held_update(std::shared_ptr<const self_update::SelfUpdate> deps) {
  if (deps) (void)self_update::install_update(*deps);
  co_return;
}

// The slot is read at each call, so a text function put in later takes effect at once; an emptied
// slot falls back to the failure's own display text.
std::string failure_or_display_text(const SessionFailure& failure, bool english) {
  if (auto& text = failure_text()) return text(failure, english);
  return session_failure_fmt(failure);
}

// The slots' entries: each finds what it works on through the application it is given.

rt::Task<void> run_change_events(shell::App app) {
  auto st = state_of(app);
  if (!st || !st->api) co_return;
  background::ChangeEventsTask deps;
  deps.client = st->api;
  deps.resume_pending_uploads = resume_request(app);
  deps.request_refresh = refresh_request(app);
  co_await background::change_events_task(std::move(deps));
}

rt::Task<void> run_app_config(shell::App app) {
  if (!state_of(app)) co_return;
  co_await background::app_config_task(app_config_refresh(app));
}

// Without a delay only a request ends the wait; with one, a request or the elapsed time does,
// whichever comes first. Which of the two it was is not reported.
rt::Task<void> wait_for_refresh(std::shared_ptr<state::Detection> d, std::optional<rt::Duration> delay) {
  if (!delay) {
    co_await d->refresh_requested.notified();
    co_return;
  }
  (void)co_await d->refresh_requested.notified_within(*delay);
}

// Needs shared state with an API client and the detection state; without them the task ends at
// once. The closures keep those parts by shared pointer and reach the application itself through
// `weak`.
rt::Task<void> run_refresh_meetings(shell::App app) {
  auto st = state_of(app);
  auto d = app ? app->try_state<state::Detection>() : nullptr;
  if (!st || !st->api || !d) co_return;
  WeakApp weak = app;
  MeetingsRefresh deps;
  deps.detection = d;
  deps.clock = d->clock();
  deps.jitter = d->refresh_jitter;
  deps.fetch = [client = st->api, sync = st->account_prefs] { return api::api_upcoming_meetings(client, 24, sync); };
  deps.started = [d, clock = deps.clock] {
    auto now = clock->monotonic_now();
    std::lock_guard lock(d->refresh_time_mutex);
    d->last_refresh_started = now;
  };
  auto settings = st->settings;
  // The policy lives in the settings store: `cached_policy` reads the last one from a snapshot, so
  // it is there after a restart, and `store_policy` writes the new one. Without a store there is
  // no cached policy and a new one is not kept.
  deps.cached_policy = [settings]() -> std::optional<json::Value> {
    return settings ? prefs::settings_snapshot(*settings).auto_record_policy : std::nullopt;
  };
  // Capturing `v` by reference works because `update_settings` runs the change before it returns.
  deps.store_policy = [settings](const json::Value& v) {
    if (settings) prefs::update_settings(*settings, [&](prefs::Settings& s) { s.auto_record_policy = v; });
  };
  deps.apply_events = [weak](std::vector<PromptEvent> events) {
    auto a = weak.lock();
    if (!a) return;
    for (auto& e : events) prompt::apply_prompt_event(a, std::move(e));
  };
  deps.wait = [d](std::optional<rt::Duration> delay) { return wait_for_refresh(d, delay); };
  app.reset();  // the task's closures hold the application weakly
  co_await refresh_meetings_task(std::move(deps));
}

rt::Task<void> run_detection_tick(shell::App app) {
  auto sv = services_of(app);
  if (!sv || !sv->clock) co_return;
  WeakApp weak = app;
  background::DetectionTick deps;
  auto d = app->try_state<state::Detection>();
  // Detection's own clock comes first, so that ticks are timed on the same clock as detection; the
  // service clock is the fallback when no detection state is registered.
  auto clock = d ? d->clock() : sv->clock;
  deps.now = [clock] { return clock->monotonic_now(); };
  // Timers run on the system's clock: wait the distance on the detection clock, so that a
  // clock set forward fires the next tick at once instead of stalling it.
  deps.sleep_until = [clock](MonoTime t) {
    // With `t` at 100 s, a clock at 98 s gives a sleep of 2 s. A clock at 105 s gives minus 5 s,
    // which is raised to zero.
    auto left = t - clock->monotonic_now();
    return rt::sleep_for(left > rt::Duration::zero() ? std::chrono::duration_cast<rt::Duration>(left) : rt::Duration::zero());
  };
  deps.pass = [weak] {
    auto a = weak.lock();
    if (a && detection_pass()) detection_pass()(a);
  };
  co_await background::detection_tick_task(std::move(deps));
}

rt::Task<void> run_sleep_watch(shell::App app) {
  auto sv = services_of(app);
  auto st = state_of(app);
  if (!sv || !st) co_return;
  background::SleepWatch deps;
  deps.clock = sv->clock;
  auto recorder = st->recorder;
  deps.reopen_running_sources = [recorder] { return reopen_sources(recorder); };
  deps.resume_paused_uploads = [recorder] {
    if (recorder) background::wake_waiting_uploads(*recorder);
  };
  deps.resume_pending_uploads = resume_request(app);
  deps.request_refresh = refresh_request(app);
  deps.note_captions_resume = [recorder] {
    if (!recorder) return;
    if (auto id = recording_session_id(*recorder)) captions::captions_note_resume(recorder->captions, *id);
  };
  co_await background::sleep_watch_task(std::move(deps));
}

rt::Task<void> run_processed_notice(shell::App app) {
  auto sv = services_of(app);
  auto st = state_of(app);
  if (!sv || !st || !st->recorder) co_return;
  WeakApp weak = app;
  background::ProcessedNotice deps;
  background::follow_recorder(deps, st->recorder, failure_or_display_text);
  deps.recording_session_id = [link = st->recorder_link]() -> std::optional<std::string> {
    return link ? link->recording_session_id() : std::nullopt;
  };
  deps.mark_meeting_seen = [weak](const std::string& id) {
    auto a = weak.lock();
    if (a && mark_meeting_seen()) mark_meeting_seen()(a, id);
  };
  deps.tour = sv->tour;
  // The tour has ended already: the window goes without a close request of its own.
  deps.close_tour_window = [weak] {
    auto a = weak.lock();
    if (auto w = a ? a->window("tour") : nullptr) (void)w->destroy();
  };
  deps.request_refresh = refresh_request(weak);
  deps.english = [st] { return st->english(); };
  deps.processed_text = [](bool english) { return app::processed_notice(english); };
  deps.show_notice = background_notice(weak);
  deps.open_update_page = [weak] {
    if (auto a = weak.lock()) updater::open_update_page(a);
  };
  deps.install_update = [u = sv->self_update] { return install_held_update(u); };
  co_await background::processed_notice_task(std::move(deps));
}

rt::Task<void> run_resume_uploads(shell::App app, std::string reason) {
  auto sv = services_of(app);
  if (!sv || !sv->resumption) co_return;
  co_await background::resume_uploads_task(sv->resumption, std::move(reason));
}

rt::Task<void> run_send_unsent(shell::App app) {
  auto sv = services_of(app);
  if (!sv || !sv->resumption) co_return;
  co_await background::send_unsent_recordings(sv->resumption);
}

rt::Task<void> run_update_task(shell::App app) {
  auto sv = services_of(app);
  if (!sv || !sv->self_update) co_return;
  auto sleep = [](std::chrono::nanoseconds d) { return rt::sleep_for(d); };
  co_await self_update::update_task(sv->self_update, std::move(sleep));
}

void on_link(shell::App app, const url::Url& link) {
  if (auto sv = services_of(app)) pairing::handle_link(sv->links, link.href());
}

rt::Task<void> browser_sign_in_task(shell::App app) {
  if (auto sv = services_of(app)) pairing::start_browser_sign_in(sv->browser_sign_in, true);
  co_return;
}

// The navigation handler runs on the main thread and refuses at once; the browser is opened
// from the runtime.
void sign_in_from_window(shell::App app) {
  auto st = state_of(app);
  if (!st || !st->runtime) return;
  st->runtime->spawn("browser-sign-in", browser_sign_in_task(std::move(app)));
}

void page_loaded(shell::App app, url::Url address) {
  auto sv = services_of(app);
  auto st = state_of(app);
  if (!sv || !st || !st->runtime) return;
  st->runtime->spawn("sign-in changed", signin::on_sign_in_changed(sv->sign_in, address.href()));
}

// Builds what the two upload tasks share: `run_resume_uploads` and `run_send_unsent` use this same
// object. It is handed out as const, so its callbacks are set here and not later. `st` is
// dereferenced without a test, so the caller must pass a non-null one.
std::shared_ptr<const background::Resumption> resumption(const WeakApp& weak, const std::shared_ptr<state::AppState>& st) {
  auto r = std::make_shared<background::Resumption>();
  auto sessions = st->sessions;
  auto recorder = st->recorder;
  auto client = st->api;
  r->count_stored = [sessions] { return count_stored(sessions); };
  r->recover_sessions = [recorder] { return recover(recorder); };
  r->sweep_old_sessions = [recorder] {
    if (recorder) sweep_old_sessions(*recorder);
  };
  r->has_credential = [client] { return has_credential(client); };
  r->english = [st] { return st->english(); };
  r->notice_text = resume_notice;
  r->show_notice = background_notice(weak);
  return r;
}

std::shared_ptr<const self_update::SelfUpdate> self_update_deps(const shell::App& app,
                                                                const std::shared_ptr<state::AppState>& st,
                                                                std::shared_ptr<const Clock> clock) {
  // One object serves the update task and the install request of the processed notice, so both see
  // the same `downloaded` slot. Callbacks that need the application lock it first and, once it is
  // gone, give an empty answer or do nothing.
  WeakApp weak = app;
  auto u = std::make_shared<self_update::SelfUpdate>();
  u->facility = self_update::shell_updater_facility(std::make_shared<AppUpdaterFacility>(weak));
  u->credentials = st->credentials;
  // The credential is the one of the server this program signs in to: when that is an
  // override, the built-in feed gets none.
  u->credential_origin_url = st->server_url;
  // Looked up once: a `Downloaded` registered after this point is not picked up, and the updater
  // then works on the separate one made here. Register it before `wire_services`.
  u->downloaded = app->try_state<updater::Downloaded>();
  if (!u->downloaded) u->downloaded = std::make_shared<updater::Downloaded>();
  u->clock = std::move(clock);
  u->recorder_busy = [link = st->recorder_link]() -> std::uint32_t { return link ? link->busy_flags() : 0; };
  u->english = [st] { return st->english(); };
  u->installing_text = installing_update_notice;
  u->notify = [weak](const std::string& title, const std::string& body) {
    if (auto a = weak.lock()) (void)a->notifications().show(title, body);
  };
  // Empty means unknown: the application is gone, there is no main window, or the query failed.
  // False is given only when the window exists and reports itself hidden.
  u->main_window_visible = [weak]() -> std::optional<bool> {
    auto a = weak.lock();
    auto w = a ? a->window(window::main_label) : nullptr;
    if (!w) return std::nullopt;
    auto visible = w->is_visible();
    if (!visible) return std::nullopt;
    return *visible;
  };
  u->data_dir = [weak]() -> std::optional<std::filesystem::path> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    auto dir = a->paths().app_local_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  u->restart = [weak] {
    if (auto a = weak.lock()) a->restart();
  };
  return u;
}

signin::SignInState sign_in_reaction(const shell::App& app, const std::shared_ptr<state::AppState>& st) {
  WeakApp weak = app;
  // The base state comes first: assigning it later would overwrite the members set below.
  auto s = sign_in_state(app);
  s.credentials = st->credentials;
  // An aliasing pointer: it points at the flag inside the shared state but shares ownership of the
  // whole state, which therefore lives as long as the flag is held.
  s.signed_in = std::shared_ptr<std::atomic<bool>>(st, &st->signed_in);
  s.detection = app->try_state<state::Detection>();
  s.base_url = st->server_url;
  s.english = [st] { return st->english(); };
  s.set_language_from_cookie = [st](api::CookieLanguage l) { set_language_from_cookie(*st, l); };
  auto recorder = st->recorder;
  s.wake_waiting_uploads = [recorder] {
    if (recorder) background::wake_waiting_uploads(*recorder);
  };
  rt::Runtime* runtime = st->runtime;
  // The runtime is held as a plain pointer and used only after the application has been locked;
  // the strong handle then goes into the task.
  s.spawn_send_pending = [weak, runtime] {
    if (auto a = weak.lock(); a && runtime) runtime->spawn("after-sign-in-send-pending", run_send_unsent(a));
  };
  auto sessions = st->sessions;
  s.count_unsent = [sessions] { return count_stored(sessions); };
  s.open_local_sign_in = [weak] {
    if (auto a = weak.lock()) window::open_local_page(a, window::LocalPage::SignIn);
  };
  s.open_server_page = [weak](const std::string& address) {
    auto a = weak.lock();
    if (!a) return;
    // An address that does not parse is still handed on, as no address, so `open_server_page`
    // decides what to show.
    auto u = url::Url::parse(address);
    window::open_server_page(a, u ? std::optional<url::Url>(*u) : std::nullopt);
  };
  return s;
}

// Each slot is tested before it is set, so an entry placed earlier, such as one from a test,
// stays, and a second call leaves filled slots alone. The entries capture no application but get
// theirs as an argument, so one set serves whichever application calls.
void fill_empty_slots() {
  if (!deep_link_handler()) deep_link_handler() = on_link;
  auto& hooks = window::hooks();
  if (!hooks.browser_sign_in) hooks.browser_sign_in = sign_in_from_window;
  if (!hooks.on_sign_in_changed) hooks.on_sign_in_changed = page_loaded;
  auto& t = background::tasks();
  if (!t.refresh_meetings) t.refresh_meetings = run_refresh_meetings;
  if (!t.detection_tick) t.detection_tick = run_detection_tick;
  if (!t.app_config) t.app_config = run_app_config;
  if (!t.change_events) t.change_events = run_change_events;
  if (!t.sleep_watch) t.sleep_watch = run_sleep_watch;
  if (!t.processed_notice) t.processed_notice = run_processed_notice;
  if (!t.resume_uploads) t.resume_uploads = run_resume_uploads;
  if (!t.send_unsent_recordings) t.send_unsent_recordings = run_send_unsent;
  if (!update_task()) update_task() = run_update_task;
}

}  // namespace

// Applies the choice, then brings the state's language number into line: 1 for English, 0
// otherwise. The number is read back from `language_choice` and not taken from the argument, so it
// follows what was really kept. Without a language choice or settings the call does nothing.
void set_app_language(state::AppState& st, language::Language language, bool from_cookie) {
  if (!st.language_choice || !st.settings) return;
  NothingToRelabel nothing;
  // Loaded once, so the test and the use below see the same relabeler even if another thread swaps
  // it in between.
  auto relabeler = st.relabeler.load();
  language::LanguageApp target{*st.language_choice, *st.settings, relabeler ? *relabeler : nothing, st.local_build};
  language::set_language(&target, language, from_cookie);
  st.language.store(st.language_choice->ui_language() == language::Language::English ? 1 : 0);
}

// Like `detection_pass` and `mark_meeting_seen`, this slot is a function-local static: made on
// first use with its default in place, shared by the whole process and replaceable through the
// returned reference. Only its initialization is guarded between threads, so assign it before the
// tasks run.
background::FailureText& failure_text() {
  static background::FailureText text = [](const SessionFailure& failure, bool english) {
    return strings::failure_text(english, failure);
  };
  return text;
}

// Gives default dependencies when no shared state is registered, so a caller tests for that first,
// as `run_app_config` does.
background::AppConfigRefresh app_config_refresh(const shell::App& app) {
  background::AppConfigRefresh deps;
  auto st = state_of(app);
  if (!st) return deps;
  WeakApp weak = app;
  deps.client = st->api;
  deps.cache = st->app_config;
  deps.recording_session_id = [link = st->recorder_link]() -> std::optional<std::string> {
    return link ? link->recording_session_id() : std::nullopt;
  };
  auto recorder = st->recorder;
  deps.reapply_captions = [recorder](const std::string& id) {
    auto hub = recorder && recorder->captions ? recorder->captions->hub() : nullptr;
    if (hub) captions::captions_set_enabled(hub, id, false);
  };
  deps.open_update_page = [weak] {
    if (auto a = weak.lock()) updater::open_update_page(a);
  };
  return deps;
}

std::function<void(shell::App)>& detection_pass() {
  static std::function<void(shell::App)> pass = [](shell::App app) { run_detection_pass(app); };
  return pass;
}

std::function<void(shell::App, const std::string&)>& mark_meeting_seen() {
  static std::function<void(shell::App, const std::string&)> mark = [](shell::App app, const std::string& id) {
    auto d = app ? app->try_state<state::Detection>() : nullptr;
    if (!d || !api::is_uuid_text(id)) return;
    d->with_state([&](DetectionState& s) {
      // The time comes from the detection state's own clock when it has one, so a test clock
      // governs these entries too; otherwise from the system clock.
      auto now = s.clock ? s.clock->utc_now() : SystemClock().utc_now();
      // The `vornu::` qualifier is needed: without it the name finds this namespace's slot
      // accessor, `app::mark_meeting_seen`.
      return vornu::mark_meeting_seen(s, id, now, true);
    });
  };
  return mark;
}

// Needs a non-null `app` and `st`. Call it after the shared states are registered, because
// `self_update_deps` and `sign_in_reaction` look some of them up here and keep what they find. The
// browser sign-in and the link handler are built from the same wiring, so both work on one pairing
// slot.
void wire_services(const shell::App& app, const std::shared_ptr<state::AppState>& st,
                   std::shared_ptr<const Clock> clock) {
  auto sv = std::make_shared<Services>();
  sv->clock = clock;
  sv->pairing = std::make_shared<pairing::PairingSlot>();
  sv->tour = std::make_shared<background::TourSessionSlot>();

  SignInWiring w;
  w.app = app;
  w.runtime = st->runtime;
  w.base_url = st->server_url;
  w.slot = sv->pairing;
  w.clock = clock;
  w.client = st->api;
  auto settings = st->settings;
  // The policy's key wins over the stored one. Both are asked for at each call, so a stored key
  // that changes later is seen without wiring again.
  w.tenant_key = [settings]() -> std::optional<std::string> {
    if (!settings) return std::nullopt;
    if (const auto& policy = settings->policy_tenant_key()) return policy;
    return settings->snapshot().tenant_key;
  };
  w.english = [st] { return st->english(); };
  w.store_tenant_key = [settings](const std::string& tenant) {
    if (settings) prefs::update_settings(*settings, [&](prefs::Settings& s) { s.tenant_key = tenant; });
  };
  WeakApp weak = app;
  w.open_home_page = [weak] {
    if (auto a = weak.lock()) window::open_home_page(a);
  };
  sv->browser_sign_in = app::browser_sign_in(w);
  sv->links = link_handler(w);
  w.app.reset();  // the wiring's closures hold the application weakly; this copy must not outlive them

  sv->sign_in = sign_in_reaction(app, st);
  sv->resumption = resumption(weak, st);
  sv->self_update = self_update_deps(app, st, clock);
  // Managed before the slots are filled: the entries look `Services` up through the application,
  // and those that need it would end at once if they ran earlier.
  app->manage(sv);
  fill_empty_slots();
}

}  // namespace vornu::app

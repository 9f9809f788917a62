/*
 * Brings the program up in a fixed order. setup_local does the part that needs no window: folders,
 * log, server address, settings and the recordings folder. setup_app runs it first, builds the
 * shared AppState from its result, publishes that state through manage(), grants the server's
 * pages their commands, and then creates the window, the tray and the background work. Later steps
 * read what earlier ones stored, so moving a step can leave a null or missing state behind.
 * on_exit writes out the log at the end.
 */
#include "app/shell/app_setup.hpp"

#include "app/windows/tray.hpp"

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <cctype>
#include <system_error>

#include "config/build.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/url/url.hpp"
#include "app/shell/background.hpp"
#include "app/bridge/dispatch.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/login_item.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/power.hpp"
#include "app/shell/services.hpp"
#include "app/shell/updater.hpp"
#include "capture/windows/audio_platform.hpp"
#include "capture/windows/mic_sessions.hpp"
#include "core/captions/recorder_link.hpp"
#include "core/recorder/recorder.hpp"
#include "core/account_prefs/exchange.hpp"
#include "platform/webview_cookies.hpp"
#include "core/system/utf8_path.hpp"
#include "core/system/version_command.hpp"

namespace vornu::app {
namespace {

constexpr std::string_view target = "vornu";

// Gives a value only if both the text and its rendered form parse. Results share one normal form,
// so resolve_server_address can compare two of them as plain strings.
std::optional<std::string> bare_origin(std::string_view text) {
  auto origin = api::server_origin(text);
  if (!origin) return std::nullopt;
  // Rendering and reading again drops path, query and fragment and normalises case and port.
  auto rendered = api::origin_text(*origin);
  if (!api::server_origin(rendered)) return std::nullopt;
  return rendered;
}

}  // namespace

// Only an unreadable built-in address is an error. An override that is unset, blank or unreadable
// falls back to the built-in one without a message.
std::expected<ServerAddress, std::string> resolve_server_address(const platform::Environment& env,
                                                                 std::string_view builtin) {
  auto builtin_origin = bare_origin(builtin);
  if (!builtin_origin) return std::unexpected(std::string("built-in server url"));
  ServerAddress builtin_address{*builtin_origin, false};
  auto value = env.get("VORNU_SERVER_URL_OVERRIDE");
  if (!value) return builtin_address;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return builtin_address;
  auto override_origin = bare_origin(trimmed);
  // An override naming the built-in server does not count as one: the built-in address with a path
  // or surrounding spaces added reduces to the same origin, and the flag stays false.
  if (!override_origin || *override_origin == *builtin_origin) return builtin_address;
  return ServerAddress{*override_origin, true};
}

// Used for the start-up log line. Text that does not parse is returned as it came, so the log
// still shows what was configured.
std::string server_host_text(std::string_view url) {
  auto origin = api::server_origin(url);
  if (!origin) return std::string(url);
  bool default_port = (origin->scheme == "http" && origin->port == 80) ||
                      (origin->scheme == "https" && origin->port == 443);
  return default_port ? origin->host : fmt::format("{}:{}", origin->host, origin->port);
}

// With neither variable set the name is empty, and start-up goes on.
std::string device_name(const platform::Environment& env) {
  if (auto v = env.get("COMPUTERNAME")) return *v;
  if (auto v = env.get("HOSTNAME")) return *v;
  return {};
}

// Takes the last word inside the first pair of brackets, so the wording before the number does not
// matter: "Name [Version 1.2.3]" becomes "windows 1.2.3". Without brackets the result is "windows
// " with nothing after it.
std::string os_version_from_output(std::string_view output) {
  std::string text;
  // The output may not be valid UTF-8, so each bad sequence becomes U+FFFD and the text searched
  // below is well formed. The step is the decoder's own length for that sequence.
  for (std::size_t i = 0; i < output.size();) {
    auto c = text::utf8_decode(output, i);
    text::append_utf8(text, c.valid ? c.cp : U'\uFFFD');
    i += c.len;
  }
  std::string word;
  auto open = text.find_first_of("[]");
  if (open != std::string::npos) {
    auto inside = std::string_view(text).substr(open + 1);
    // If no second bracket follows, find_first_of returns npos and the rest of the text is kept.
    inside = inside.substr(0, inside.find_first_of("[]"));
    // The search runs backwards: end first skips trailing blanks, then start moves left to the
    // blank before the word. For "Version 1.2.3 " that leaves "1.2.3"; for nothing but blanks both
    // stop at 0 and the word is empty.
    std::size_t end = inside.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(inside[end - 1]))) --end;
    std::size_t start = end;
    while (start > 0 && !std::isspace(static_cast<unsigned char>(inside[start - 1]))) --start;
    word = std::string(inside.substr(start, end - start));
  }
  return fmt::format("windows {}", word);
}

// A failed command is treated as empty output, so the version is then "windows " and start-up is
// not stopped.
std::string os_version_text() { return os_version_from_output(system::version_command_output().value_or("")); }

// The logger is installed as soon as the folders are known, so that the later steps can log. An
// error returned after that point leaves the logger installed.
std::expected<LocalSetup, std::string> setup_local(const SetupInputs& in) {
  LocalSetup s;
  // Folders handed in take precedence over the lookup from the environment. setup_app passes the
  // shell's own.
  if (in.folders) {
    s.folders = *in.folders;
  } else {
    auto folders = platform::data_folders(in.env);
    if (!folders) return std::unexpected(folders.error());
    s.folders = *folders;
  }

  auto logs = s.folders.local / "logs";
  s.log_queue = std::make_shared<app_log::AppLogQueue>(logs / "pending-upload.json", in.clock);
  // Restored before the logger is given the queue, so lines left from the last run are in it ahead
  // of this run's.
  s.log_queue->restore_pending_lines();
  s.logger = install_file_logger(logs, s.log_queue, in.clock, in.err);
  if (auto warning = take_default_icon_warning()) log::warn("vornu", "{}", *warning);

  auto server = resolve_server_address(in.env, config::builtin_server_url);
  if (!server) return std::unexpected(server.error());
  s.server = *server;

  s.settings = prefs::open_settings_store(s.folders.roaming, in.registry, in.env);
  auto snapshot = prefs::settings_snapshot(*s.settings);
  // The starting language is worked out from the stored settings together with the system's
  // display language, so the settings store has to be open first.
  s.language = language::start_language(snapshot, in.ui_language.user_default_ui_language());

  s.os_version = os_version_text();
  // The level is checked first so that the arguments are not worked out when info lines are off.
  if (log::enabled(log::Level::Info, target)) {
    log::info(target, "Vornu {} on {} {} | server={} override={} lang={} ({})", config::version,
              s.os_version, config::arch_word, server_host_text(s.server.url), s.server.overridden,
              language::language_code(s.language.language), s.language.source());
  }

  s.recordings = s.folders.local / "recordings";
  std::error_code ec;
  // A folder that already exists is not an error here, so later starts pass through as well.
  std::filesystem::create_directories(s.recordings, ec);
  // A file in the folder's place is not reported by every library version; check the result.
  if (!ec && !std::filesystem::is_directory(s.recordings, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", system::path_to_utf8(s.recordings), ec.message()));
  // Opened only once the recordings folder is known to exist.
  s.sessions = std::make_shared<SessionStore>(s.recordings, in.links);

  s.device_name = device_name(in.env);
  return s;
}

// The exit line comes first so that the flush includes it. Saving the pending lines comes last,
// and setup_local restores them at the next start.
void on_exit(const LocalSetup& setup) {
  log::info("vornu::lifecycle", "exit");
  log::flush();
  if (setup.log_queue) setup.log_queue->save_pending_lines();
}

namespace {

// Wall-clock time from the system, monotonic time from the audio system, so that the
// recorder's and the capture threads' instants compare.
class AudioClock final : public Clock {
 public:
  // The audio system must not be null, since monotonic_now calls it without a check.
  explicit AudioClock(std::shared_ptr<platform::audio::AudioSystem> audio) : audio_(std::move(audio)) {}
  UtcTime utc_now() const override { return system_.utc_now(); }
  MonoTime monotonic_now() const override { return audio_->now(); }

 private:
  // Shared ownership keeps the audio system alive for as long as the recorder holds this clock.
  std::shared_ptr<platform::audio::AudioSystem> audio_;
  SystemClock system_;
};

}  // namespace

void start_core_recorder(state::AppState& app, std::shared_ptr<platform::audio::AudioSystem> audio) {
  start_core_recorder(app, std::move(audio), RecorderConfig{});
}

// Copies its services out of AppState, so runtime, api, sessions, audio, settings and app_config
// have to be set before the call. A field filled in later does not reach the recorder.
void start_core_recorder(state::AppState& app, std::shared_ptr<platform::audio::AudioSystem> audio,
                         const RecorderConfig& config) {
  RecorderServices services;
  services.runtime = app.runtime;
  services.api = app.api;
  services.store = app.sessions;
  services.platform = app.audio;
  services.prefs = app.settings;
  services.app_config = app.app_config;
  services.clock = std::make_shared<AudioClock>(std::move(audio));
  captions::RecorderCaptionsParts captions{app.runtime, app.api, app.app_config};
  // The value is the setting as it stands at this moment. Without a settings store the field keeps
  // its default.
  if (app.settings) captions.live_captions_setting = prefs::settings_snapshot(*app.settings).live_captions;
  services.captions = captions::make_recorder_captions(std::move(captions));
  app.recorder = Recorder::create(std::move(services), config);
  // The link is made from the recorder, so it has to follow the line that creates it.
  app.recorder_link = state::make_recorder_link(app.recorder);
}

bool is_autostart_launch(const std::vector<std::string>& args) {
  // Starts at 1 because the first argument is by convention the program itself. The match is
  // exact.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == login_item::autostart_argument) return true;
  return false;
}

// What the server's pages may call from the main window. A bridge command not listed here is not
// granted to them by this capability, so a new one needs its entry; the tour window's two commands
// are granted separately in setup_app.
const std::vector<std::string>& server_bridge_permissions() {
  static const std::vector<std::string> list = {
      "allow-bridge-start",          "allow-bridge-stop",
      "allow-bridge-state",          "allow-bridge-captions-subscribe",
      "allow-bridge-captions-since", "allow-bridge-captions-set-enabled",
      "allow-bridge-accept-prompt",  "allow-bridge-dismiss-prompt",
      "allow-bridge-open-tray-settings", "allow-bridge-set-language",
      "allow-bridge-open-in-browser", "allow-bridge-language",
      "allow-bridge-sign-in",        "allow-bridge-permissions-get",
      "allow-bridge-permissions-request", "allow-bridge-mic-devices",
      "allow-bridge-mic-monitor",    "allow-bridge-mic-level",
      "allow-bridge-mic-stop",       "allow-bridge-setup-get",
      "allow-bridge-setup-complete", "allow-bridge-tour-play",
      "allow-bridge-speaker-names-get", "allow-bridge-speaker-names-set",
      "allow-bridge-set-muted",      "allow-bridge-set-theirs-muted",
      "allow-bridge-mic-selected",   "allow-bridge-mic-select",
      "allow-bridge-system-audio-monitor", "allow-bridge-system-audio-level",
      "allow-bridge-system-audio-stop", "allow-bridge-system-audio-output",
      "allow-bridge-system-audio-outputs", "allow-bridge-system-audio-source",
      "allow-bridge-system-audio-set-source", "allow-bridge-muted-talk-get",
      "allow-bridge-muted-talk-set",
  };
  return list;
}

// Returns at the first step whose error is passed on, leaving earlier steps in place: a failure at
// the tray comes after the state is managed and the log upload has been spawned.
shell::Result<> setup_app(const shell::App& app, AppSetupInputs& in) {
  // Steps 1 to 12.
  auto local_dir = app->paths().app_local_data_dir();
  if (!local_dir) return std::unexpected(local_dir.error());
  auto roaming_dir = app->paths().app_data_dir();
  if (!roaming_dir) return std::unexpected(roaming_dir.error());
  SetupInputs local_inputs{in.env, in.registry_reads, in.ui_language, in.clock, in.links, in.err,
                           platform::DataFolders{*roaming_dir, *local_dir}};
  auto local = setup_local(local_inputs);
  if (!local) return std::unexpected(local.error());

  auto st = std::make_shared<state::AppState>();
  // AppState keeps plain addresses of the runtime and, further down, of the registry and its read
  // side, so those objects must outlive it.
  st->runtime = &in.runtime;
  st->server_url = local->server.url;
  st->overridden = local->server.overridden;
  st->local_data = local->folders.local;
  st->recordings = local->recordings;
  st->sessions = local->sessions;
  st->log_queue = local->log_queue;
  st->settings = local->settings;
  st->language.store(local->language.language == language::Language::English ? 1 : 0);
  st->language_choice =
      std::make_unique<language::LanguageState>(local->settings->snapshot(), local->language.language);

  // 13 to 16: the API key, the credential source, the transport and the client.
  auto api_key = api::load_api_key(in.secrets);
  st->secrets = in.secrets;
  // The cookie reader is tied to the resolved server address, override included, and is given the
  // blocking pool's executor.
  auto cookies = std::make_shared<platform::BlockingCookieReader>(app->main_cookies(), st->server_url,
                                                                   in.runtime.blocking_pool().get_executor());
  st->credentials = std::make_shared<api::CredentialSource>(cookies, std::move(api_key));
  auto transport = in.make_transport();
  if (!transport) return std::unexpected(transport.error());
  st->api = std::make_shared<api::ApiClient>(
      api::default_client_config(st->server_url, local->os_version, local->device_name), *transport, st->credentials);

  // 17, 18: the log upload and the account-preference hooks.
  in.runtime.spawn("app-log-upload", app_log::app_log_upload_task(st->log_queue, st->api, std::string(config::platform_word),
                                                                 std::string(config::version), local->os_version));
  // The hooks below capture these shared pointers and not st. The bundle is stored inside
  // AppState, so capturing st there would make the state keep itself alive.
  auto client = st->api;
  auto credentials = st->credentials;
  auto* runtime = &in.runtime;
  st->account_prefs = notification_prefs::notification_prefs_bundle(
      st->settings,
      [client](notification_prefs::AccountPrefsPatch patch, bool first, std::string owner) {
        return notification_prefs::notification_prefs_request(client, std::move(patch), first, std::move(owner));
      },
      [credentials] { return credentials->current_account_key(); },
      [runtime](boost::asio::awaitable<void> task) { runtime->spawn("notification-prefs", std::move(task)); });

  // 19 to 21: the app-configuration cache, the audio platform and the recorder.
  auto running = api::parse_version(config::version);
  // The version is a build constant, so one that does not parse is a programming error and is
  // thrown, not returned.
  if (!running) throw std::logic_error("package version");
  st->app_config = std::make_shared<api::AppConfigCache>(*running);
  // The readers of meeting windows look up one debug switch of the process's own environment.
  std::shared_ptr<const platform::Environment> process_env(std::shared_ptr<void>(), &platform::system_environment());
  // process_env is an aliasing pointer with an empty owner: it refers to the process's environment
  // and never deletes it.
  st->audio = capture::make_audio_platform(in.audio, in.uia, std::move(process_env));
  st->audio_system = in.audio;
  st->registry_reads = &in.registry_reads;
  st->registry = &in.registry;
  // A supplied start function replaces the standard recorder start. Both run at this point because
  // the AppState fields the recorder copies are now filled.
  if (in.start_recorder)
    in.start_recorder(*st);
  else
    start_core_recorder(*st, in.audio);

  // 22: the shared state, in its order.
  app->manage(std::make_shared<updater::Downloaded>());
  // Detection gets its watcher, state and reminders before manage() publishes it, so nobody finds
  // it half filled.
  auto detection = std::make_shared<state::Detection>();
  detection->mic_sessions = capture::start_mic_sessions_watcher(in.audio);
  {
    auto policy = auto_record::read_auto_record_policy(prefs::settings_snapshot(*st->settings).auto_record_policy);
    auto state = detection_state_new(in.clock, st->settings);
    // The policy is put into the local state before set_state takes it over by move.
    state.policy = policy;
    detection->set_state(std::move(state));
  }
  detection->set_reminders(reminders_load(in.clock, st->settings));
  // Zero stands for no known process id when there is no audio system.
  detection->own_pid = in.audio ? in.audio->current_process_id() : 0;
  detection->refresh_jitter = random_delay_below_30s();
  app->manage(detection);
  app->manage(std::make_shared<login_item::LoginItem>(login_item::build_login_item(in.executable)));
  // This meter and the system-audio one each get a slot of their own, so they do not share one.
  app->manage(std::make_shared<state::Meter>(state::Meter{std::make_shared<capture::MeterSlot>(in.audio)}));
  app->manage(std::make_shared<state::SystemAudioMeter>(
      state::SystemAudioMeter{std::make_shared<capture::MeterSlot>(in.audio)}));
  auto origins = window::app_origins(st->server_url);
  if (!origins) return std::unexpected(std::string("server url is http(s)"));
  // Set before st is managed, and read again below for the page pattern.
  st->origins = *origins;
  // From here on try_state finds the AppState, which the update callback below relies on.
  app->manage(st);
  app->manage(std::make_shared<state::PresenceClosed>());
  // The sign-in, the background work and the self-update over that state.
  wire_services(app, st, in.clock);

  // The page commands reach the program through the one dispatcher.
  bridge::install_dispatcher();

  // 23, 24: the service's pages may call the bridge commands, in their windows only.
  auto pattern = fmt::format("{}/*", api::origin_text(st->origins.server));
  shell::Capability tour{"tour-window", "", false, {pattern}, {"tour"}, {},
                         {"allow-bridge-tour-ended", "allow-bridge-tour-close"}};
  if (auto added = app->add_capability(tour); !added) return std::unexpected(added.error());
  shell::Capability bridge{"server-bridge", "", false, {pattern}, {"main"}, {}, server_bridge_permissions()};
  if (auto added = app->add_capability(bridge); !added) return std::unexpected(added.error());

  // 25, 26: the link scheme and its listener.
  if (auto registered = app->link_scheme().register_all(); !registered)
    log::warn(target, "cannot register the vornu:// scheme: {}", registered.error());
  // The app holds the listener, so a strong pointer inside it could keep the app alive through
  // itself. Links arriving after the app is gone are dropped.
  std::weak_ptr<shell::AppHandle> weak = app;
  // The handler is looked up for each link, so one assigned after this registration is still used.
  // Links are ignored while it is empty.
  app->link_scheme().on_open_url([weak](const std::vector<url::Url>& links) {
    auto a = weak.lock();
    if (!a) return;
    for (const auto& link : links)
      if (auto& handle = deep_link_handler()) handle(a, link);
  });

  // 27: the window menu.
  auto menu = tray::build_window_menu(app, st->english() ? language::Language::English : language::Language::Japanese);
  // The menu is built before the window because create_main_window takes it as an argument.
  if (!menu) return std::unexpected(menu.error());

  // 28 to 30: the start decision and the main window.
  bool hidden = is_autostart_launch(app->args());
  // Wall-clock seconds, because the marker was left before the restart and monotonic readings of
  // two processes need not compare.
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(in.clock->utc_now().time_since_epoch()).count();
  // A relaunch marker overrules the login argument in both directions: started at login with a
  // marker of false, the window opens.
  if (auto marker = updater::read_relaunch_marker(st->local_data, config::version, now_s)) {
    hidden = *marker;
    log::info(target, "relaunched after an update; the window {}", hidden ? "stays hidden" : "opens");
  } else if (hidden) {
    log::info(target, "started at login; the window stays hidden");
  }
  // The window is created even for a hidden start; only its visibility differs.
  auto main = window::create_main_window(app, st->server_url, st->overridden, *menu, !hidden);
  if (!main) return std::unexpected(main.error());

  // 31: the tray; from here on a language change relabels the menus.
  if (auto tray = tray::create_tray(app); !tray) return std::unexpected(tray.error());
  // Stored only once the tray exists, since the relabeler works on the menus.
  st->relabeler.store(tray::make_relabeler(app));

  // 32 to 34: open at login, the background work, the start-up task.
  login_item::register_open_at_login(*st->settings, *app->try_state<login_item::LoginItem>(), in.registry,
                                     st->local_build);
  background::start_background_tasks(app);
  power::watch_suspend(app);
  // The task is looked up when the callback runs, not now. With no task set, or no AppState or
  // runtime to be found, the callback does nothing.
  updater::start_update_task(app->context().plugins, [app] {
    if (auto& task = update_task()) {
      auto st = app->try_state<state::AppState>();
      if (st && st->runtime) st->runtime->spawn("update", task(app));
    }
  });
  // Spawned last, so the start-up task finds the window, the tray and the managed state in place.
  in.runtime.spawn("startup", background::startup_task(app));
  return {};
}

// One slot for the process, empty until something is assigned through the reference, so callers
// test it before calling.
std::function<void(shell::App, const url::Url&)>& deep_link_handler() {
  static std::function<void(shell::App, const url::Url&)> handler;
  return handler;
}

// The same kind of slot for the update task; the callback in setup_app checks it before spawning.
std::function<rt::Task<void>(shell::App)>& update_task() {
  static std::function<rt::Task<void>(shell::App)> task;
  return task;
}

}  // namespace vornu::app

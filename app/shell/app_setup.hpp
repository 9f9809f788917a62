#pragma once
// The first steps of start-up: data folders, unsent log lines, the log file, the server
// address, group policy, settings, language, the start-up line, recordings and device name.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/shell/language.hpp"
#include "app/shell/logging/file_logger.hpp"
#include "app/shell/settings_store.hpp"
#include "core/app_log/app_log.hpp"
#include "core/base/clock.hpp"
#include "core/store/session_store.hpp"
#include "platform/data_folders.hpp"
#include "platform/environment.hpp"
#include "platform/uia/automation.hpp"
#include "platform/folder_links.hpp"
#include "platform/registry.hpp"
#include "platform/ui_language.hpp"
#include "platform/audio/audio_system.hpp"
#include "platform/shell/shell.hpp"
#include "app/shell/state.hpp"
#include "core/api/transport.hpp"
#include <functional>
#include <vector>

namespace vornu {
struct RecorderConfig;
}

namespace vornu::app {

struct ServerAddress {
  std::string url;  // a bare http or https origin
  bool overridden = false;
};

// `VORNU_SERVER_URL_OVERRIDE` when it names another http(s) origin, else the built-in one.
// Fails only when the built-in value itself does not parse.
std::expected<ServerAddress, std::string> resolve_server_address(const platform::Environment& env,
                                                                 std::string_view builtin);

// Host, plus ":" and the port only when it is not the scheme's default.
std::string server_host_text(std::string_view url);

// `COMPUTERNAME`, else `HOSTNAME`, else empty; not trimmed.
std::string device_name(const platform::Environment& env);

// "windows " and the last word inside the first brackets of `cmd /C ver`'s output (invalid
// UTF-8 replaced); the word is empty without brackets or a word in them.
std::string os_version_from_output(std::string_view output);
// The Windows version text of the start-up line and the client descriptions; there is no
// `cmd` on this machine, so the word is empty.
std::string os_version_text();

struct SetupInputs {
  const platform::Environment& env;
  const platform::Registry& registry;
  const platform::UiLanguageSource& ui_language;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<platform::FolderLinks> links;
  std::FILE* err = stderr;
  // The data folders as the shell resolved them; none: from the environment.
  std::optional<platform::DataFolders> folders;
};

struct LocalSetup {
  platform::DataFolders folders;
  std::shared_ptr<app_log::AppLogQueue> log_queue;
  std::shared_ptr<FileLogger> logger;  // null when the log file could not be opened
  ServerAddress server;
  std::shared_ptr<prefs::SettingsStore> settings;
  language::StartLanguage language;
  std::filesystem::path recordings;
  std::shared_ptr<SessionStore> sessions;
  std::string device_name;
  // os_version_text() once: on Windows it runs a command, and the start-up line and both
  // client descriptions want the same text.
  std::string os_version;
};

// Runs the steps in their binding order. Fails (and the program ends) only when a data folder
// cannot be resolved, the built-in server address is broken, or "recordings" cannot be made.
std::expected<LocalSetup, std::string> setup_local(const SetupInputs& in);

// At exit: the "exit" line, the logger flushed, then the unsent lines saved for the next run.
void on_exit(const LocalSetup& setup);

// What the rest of set-up is built over.
struct AppSetupInputs {
  const platform::Environment& env;
  const platform::Registry& registry_reads;
  platform::Registry& registry;
  const platform::UiLanguageSource& ui_language;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<platform::FolderLinks> links;
  rt::Runtime& runtime;
  std::shared_ptr<api::SecretStore> secrets;
  std::shared_ptr<platform::audio::AudioSystem> audio;
  // The one HTTP client, following no redirects.
  std::function<std::expected<std::shared_ptr<api::HttpTransport>, std::string>()> make_transport;
  // The recorder and the shell's view of it, built once the client, settings and audio exist.
  std::function<void(state::AppState&)> start_recorder;
  std::expected<std::filesystem::path, std::string> executable;
  std::FILE* err = stderr;
  // The UI Automation the speaker tags read meeting windows through; none: no speaker reader.
  std::shared_ptr<platform::uia::WindowSystem> uia = nullptr;
};

// `setup` of the shell, in its order: the steps above, then credentials, the client, the log
// upload, the account-preference hooks, the app-configuration cache, the audio platform, the
// recorder, the shared state, the capabilities, the link scheme, the main window, open at
// login, the background work and the start-up task.
shell::Result<> setup_app(const shell::App& app, AppSetupInputs& in);

// The recorder over the client, the settings, the session store and the audio platform, with
// the capture layer's monotonic clock and the program's caption hub.
void start_core_recorder(state::AppState& app, std::shared_ptr<platform::audio::AudioSystem> audio);
void start_core_recorder(state::AppState& app, std::shared_ptr<platform::audio::AudioSystem> audio,
                         const RecorderConfig& config);

// True when an argument after the program's path is exactly "--autostart".
bool is_autostart_launch(const std::vector<std::string>& args);

// The handlers other subsystems bring: the `vornu://` link handler and the update task.
std::function<void(shell::App, const url::Url&)>& deep_link_handler();
std::function<rt::Task<void>(shell::App)>& update_task();

// The 37 permissions the service's pages get in the main window.
const std::vector<std::string>& server_bridge_permissions();

}  // namespace vornu::app

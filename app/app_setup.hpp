#pragma once
// The first steps of start-up: data folders, unsent log lines, the log file, the server
// address, group policy, settings, language, the start-up line, recordings and device name.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/language.hpp"
#include "app/logging/file_logger.hpp"
#include "app/prefs.hpp"
#include "core/app_log/app_log.hpp"
#include "core/base/clock.hpp"
#include "core/store/session_store.hpp"
#include "platform/data_folders.hpp"
#include "platform/environment.hpp"
#include "platform/folder_links.hpp"
#include "platform/registry.hpp"
#include "platform/ui_language.hpp"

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

// The Windows version word of the start-up line; there is no `ver` here, so the word is empty.
std::string os_version_text();

struct SetupInputs {
  const platform::Environment& env;
  const platform::Registry& registry;
  const platform::UiLanguageSource& ui_language;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<platform::FolderLinks> links;
  std::FILE* err = stderr;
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
};

// Runs the steps in their binding order. Fails (and the program ends) only when a data folder
// cannot be resolved, the built-in server address is broken, or "recordings" cannot be made.
std::expected<LocalSetup, std::string> setup_local(const SetupInputs& in);

// At exit: the "exit" line, the logger flushed, then the unsent lines saved for the next run.
void on_exit(const LocalSetup& setup);

}  // namespace vornu::app

/*
 * Fills `LocalSetup` step by step at start-up and stores the unsent log lines at exit. The data
 * folders come first because the log, settings and recordings paths derive from them. The logger
 * follows, so later steps can log, and the start-up line waits until server and language are
 * known. `setup_local` stops at the first fatal step and returns its text. The queue file that
 * `on_exit` writes is what the next run restores.
 */
#include "app/app_setup.hpp"

#include <fmt/format.h>

#include <system_error>

#include "config/build.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/url/url.hpp"

namespace vornu::app {
namespace {

constexpr std::string_view target = "vornu";

// Both addresses pass through here, so `resolve_server_address` can compare them as plain strings.
// An override that merely adds a path to the built-in address counts as the same server.
std::optional<std::string> bare_origin(std::string_view text) {
  auto origin = api::server_origin(text);
  if (!origin) return std::nullopt;
  // Rendering and reading again drops path, query and fragment and normalises case and port.
  auto rendered = api::origin_text(*origin);
  if (!api::server_origin(rendered)) return std::nullopt;
  return rendered;
}

}  // namespace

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
  // An unreadable override is dropped without an error, and one equal to the built-in address
  // leaves `overridden` false.
  if (!override_origin || *override_origin == *builtin_origin) return builtin_address;
  return ServerAddress{*override_origin, true};
}

std::string server_host_text(std::string_view url) {
  auto origin = api::server_origin(url);
  if (!origin) return std::string(url);
  // The port must match its own scheme: https with 443 gives the bare host, while http with 443
  // gives the host followed by ":443".
  bool default_port = (origin->scheme == "http" && origin->port == 80) ||
                      (origin->scheme == "https" && origin->port == 443);
  return default_port ? origin->host : fmt::format("{}:{}", origin->host, origin->port);
}

std::string device_name(const platform::Environment& env) {
  // Presence alone is tested, so an empty value returned for the first name still ends the search.
  if (auto v = env.get("COMPUTERNAME")) return *v;
  if (auto v = env.get("HOSTNAME")) return *v;
  return {};
}

std::string os_version_text() { return "windows "; }

std::expected<LocalSetup, std::string> setup_local(const SetupInputs& in) {
  LocalSetup s;
  auto folders = platform::data_folders(in.env);
  if (!folders) return std::unexpected(folders.error());
  s.folders = *folders;

  auto logs = s.folders.local / "logs";
  s.log_queue = std::make_shared<app_log::AppLogQueue>(logs / "pending-upload.json", in.clock);
  // Restored before the logger receives the queue, so the earlier run's lines are in place before
  // this run adds its own.
  s.log_queue->restore_pending_lines();
  s.logger = install_file_logger(logs, s.log_queue, in.clock, in.err);

  auto server = resolve_server_address(in.env, config::builtin_server_url);
  if (!server) return std::unexpected(server.error());
  s.server = *server;

  s.settings = prefs::open_settings_store(s.folders.roaming, in.registry, in.env);
  auto snapshot = prefs::settings_snapshot(*s.settings);
  s.language = language::start_language(snapshot, in.ui_language.user_default_ui_language());

  // The check skips formatting the arguments when Info is off for this target.
  if (log::enabled(log::Level::Info, target)) {
    log::info(target, "Vornu {} on {} {} | server={} override={} lang={} ({})", config::version,
              os_version_text(), config::arch_word, server_host_text(s.server.url), s.server.overridden,
              language::language_code(s.language.language), s.language.source());
  }

  s.recordings = s.folders.local / "recordings";
  std::error_code ec;
  std::filesystem::create_directories(s.recordings, ec);
  // A file in the folder's place is not reported by every library version; check the result.
  if (!ec && !std::filesystem::is_directory(s.recordings, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  // Covers a failed creation, a failed directory query and a file in the folder's place; the last
  // `!ec` above keeps a query's own error from being replaced.
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", s.recordings.string(), ec.message()));
  s.sessions = std::make_shared<SessionStore>(s.recordings, in.links);

  s.device_name = device_name(in.env);
  return s;
}

void on_exit(const LocalSetup& setup) {
  // Logged before the queue is saved, so this line can be among those kept for the next run.
  log::info("vornu::lifecycle", "exit");
  log::flush();
  if (setup.log_queue) setup.log_queue->save_pending_lines();
}

}  // namespace vornu::app

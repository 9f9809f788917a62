/*
 * Decides whether updates run, reads the marker left for a relaunch, opens the update page and
 * limits where a credential is sent. The update task is spawned only if the plugin settings hold a
 * usable updater entry. A relaunch marker passes through reading, deletion, strict parsing and a
 * version and age check before its hidden flag is used.
 */
#include "app/shell/updater.hpp"

#include <fmt/format.h>

#include <system_error>

#include "app/shell/app_context.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/state.hpp"
#include "config/build.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/url/url.hpp"

namespace vornu::updater {
namespace {

constexpr std::string_view target = "vornu::updater";

bool non_blank_string(const json::Value* v) {
  return v && v->is_string() && !text::trim(v->as_string()).empty();
}

}  // namespace

json::Value builtin_plugins() { return app::plugin_settings(config::builtin_server_url, config::updater_pubkey); }

bool updates_configured(const json::Value& plugins) {
  // With a repeated key, the last one counts, here and for the keys inside the entry.
  const json::Value* entry = plugins.find_last("updater");
  if (!entry || !entry->is_object()) return false;
  if (!non_blank_string(entry->find_last("pubkey"))) return false;
  const json::Value* endpoints = entry->find_last("endpoints");
  if (!endpoints || !endpoints->is_array()) return false;
  // One usable endpoint is enough: a list of a blank string and a real one passes, while an empty
  // list or one without strings fails.
  for (const auto& e : endpoints->as_array())
    if (non_blank_string(&e)) return true;
  return false;
}

void start_update_task(const json::Value& plugins, const std::function<void()>& spawn_update_task) {
  if (!updates_configured(plugins)) {
    log::info(target, "updates are not configured in this build");
    return;
  }
  if (spawn_update_task) spawn_update_task();
}

json::Result<RelaunchMarker> read_relaunch_marker_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  RelaunchMarker m;
  // Strict reading: a positional form or a repeated key fails the whole marker, as does a missing
  // field.
  auto r = json::Record("RelaunchMarker", {json::Positional::Refused, json::Duplicates::Fail})
               .required("hidden", m.hidden)
               .required("at", m.at)
               .required("version", m.version)
               .read(*value);
  if (!r) return std::unexpected(r.error());
  return m;
}

std::string write_relaunch_marker_json(const RelaunchMarker& marker) {
  return self_update::relaunch_marker_json(marker);
}

bool relaunch_marker_accepted(const RelaunchMarker& marker, std::string_view running_version, std::int64_t now) {
  if (text::trim(marker.version) != text::trim(running_version)) return false;
  std::int64_t age = 0;
  // An extreme `at` from the file could overflow the subtraction, which is undefined for signed
  // integers; such a marker is refused.
  if (__builtin_sub_overflow(now, marker.at, &age)) return false;
  // Both ends are included. With now 1000, an `at` of 400 gives 600 and passes, 399 gives 601 and
  // fails, and 1060 gives -60 and passes, which tolerates a clock set slightly back.
  return age >= -60 && age <= 600;
}

// No value means no usable marker; false means an accepted marker that did not ask for hidden.
std::optional<bool> read_relaunch_marker(const std::filesystem::path& folder, std::string_view running_version,
                                         std::int64_t now) {
  auto path = folder / relaunch_file_name;
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // used at most once, whatever it holds
  auto marker = read_relaunch_marker_json(*text);
  if (!marker || !relaunch_marker_accepted(*marker, running_version, now)) return std::nullopt;
  return marker->hidden;
}

void open_update_page(const shell::App& app) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  if (!st) return;
  // Tests all the activity flags, not just the recording byte, so any activity keeps the page from
  // opening.
  if (st->recorder_link && st->recorder_link->busy_flags() != 0) return;
  if (!st->app_config || !api::is_below_minimum_version(st->app_config->snapshot())) return;
  if (auto w = app->window(window::main_label)) {
    // Already on the update page, so it is not loaded again.
    if (auto at = w->url(); at && at->path().ends_with("update.html")) return;
  }
  window::open_local_page(app, window::LocalPage::Update);
}

// Passes the credential on only for an https address with the same origin as the server it belongs
// to; an address that fails to parse gets none.
api::Credential update_request_credential(std::string_view request_url, const api::ServerOrigin& credential_server,
                                          api::Credential credential) {
  auto parsed = url::Url::parse(request_url);
  if (!parsed || parsed->scheme() != "https") return api::Credential::none();
  if (!api::same_origin(parsed->href(), credential_server)) return api::Credential::none();
  return credential;
}

}  // namespace vornu::updater

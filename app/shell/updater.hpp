#pragma once
// What this build knows about updating itself: whether it can, the update task's start, the
// marker that carries the window state across an update's restart, the slot of a downloaded
// package, and which credential an update request may carry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/credential.hpp"
#include "core/api/server.hpp"
#include "core/json/json.hpp"
#include "core/updater/self_update.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::updater {

inline constexpr std::string_view relaunch_file_name = "relaunch.json";

// The built-in plug-in table, whose "updater" entry names the feed on the built-in server.
json::Value builtin_plugins();

// True when `plugins` has an "updater" object whose "pubkey" is a string not blank once
// trimmed and whose "endpoints" array holds at least one such string.
bool updates_configured(const json::Value& plugins);

// Starts the update task when updates are configured; else logs "updates are not configured in
// this build" and starts nothing.
void start_update_task(const json::Value& plugins, const std::function<void()>& spawn_update_task);

// The marker the self-update writes before it installs; `at` in whole seconds since the epoch.
using RelaunchMarker = self_update::RelaunchMarker;

// A JSON object with "hidden", "at" and "version", each required once; unknown keys ignored.
json::Result<RelaunchMarker> read_relaunch_marker_json(std::string_view text);
std::string write_relaunch_marker_json(const RelaunchMarker& marker);

// Whether the marker belongs to this start: the same version (blanks around either ignored)
// and written between 600 seconds before and 60 seconds after `now`. A time so far off that
// the difference does not fit 64 bits is refused like any other stale marker.
bool relaunch_marker_accepted(const RelaunchMarker& marker, std::string_view running_version,
                              std::int64_t now);

// Reads "relaunch.json" in `folder` and removes it before looking at it; the marker's
// "hidden" when it is accepted, none otherwise.
std::optional<bool> read_relaunch_marker(const std::filesystem::path& folder, std::string_view running_version,
                                         std::int64_t now);

// The one slot of a downloaded and verified package, filled by the update check and emptied
// by the install; the self-update's own, so every caller looks into the same one.
using UpdatePackage = self_update::UpdatePackage;
using Downloaded = self_update::Downloaded;

// The local update page in the main window when the recorder is idle, this version is below
// the service's minimum and the page is not shown already.
void open_update_page(const shell::App& app);

// The credential an update-feed or download request may carry: the signed-in credential only
// when the request goes over https to the server the credential belongs to, else none.
api::Credential update_request_credential(std::string_view request_url, const api::ServerOrigin& credential_server,
                                          api::Credential credential);

}  // namespace vornu::updater

#pragma once
// The application context: the one constant record the shell receives before the application
// exists (who the program is, its page policy, permissions, plugin settings, pages).
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace vornu::app {

inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; connect-src ipc: "
    "http://ipc.localhost; frame-src 'none'; object-src 'none'; base-uri 'none'";

// The update feed's path on the built-in server; a server override does not move it.
inline constexpr std::string_view update_feed_path = "/api/app/updates/windows/latest.json";

// Built from constants and the asset table; the icon is the only part that can fail (no
// icon, and the warning below).
shell::AppContext build_app_context(const shell::AssetTable& assets);

// The default window icon's warning of the last build, once: the context is built before the
// logger exists, so setup logs it after.
std::optional<std::string> take_default_icon_warning();

// The plugin settings: "deep-link" with the scheme list, "updater" with the feed, the key and
// the install mode.
json::Value plugin_settings(std::string_view server_url, std::string_view pubkey);

}  // namespace vornu::app

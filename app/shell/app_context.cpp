/*
 * Assembles the shell's context from build constants and the asset table. A failed icon load does
 * not stop it: build_app_context leaves the text in a mutex-guarded slot, and setup_local takes it
 * out once the file logger is installed.
 */
#include "app/shell/app_context.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "config/build.hpp"
#include "core/base/log.hpp"
#include "platform/program_icon.hpp"
#include "platform/shell/embedded.hpp"

namespace vornu::app {

namespace {
std::mutex icon_warning_m;
std::optional<std::string> icon_warning;
}  // namespace

std::optional<std::string> take_default_icon_warning() {
  std::lock_guard lock(icon_warning_m);
  auto w = std::move(icon_warning);
  // Moving from an optional leaves it engaged, so without this reset a second call would return an
  // emptied string instead of nothing.
  icon_warning.reset();
  return w;
}

json::Value plugin_settings(std::string_view server_url, std::string_view pubkey) {
  json::Object desktop{{"schemes", json::Value(json::Array{json::Value("vornu")})}};
  json::Object deep_link{{"desktop", json::Value(std::move(desktop))}};
  // Trailing slashes are cut because the feed path begins with its own: an address ending in "//"
  // still yields a single slash before "api".
  std::string endpoint(server_url);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += update_feed_path;
  json::Array endpoints{json::Value(endpoint)};
  json::Object windows{{"installMode", json::Value("passive")}};
  json::Object updater{{"endpoints", json::Value(std::move(endpoints))},
                       {"pubkey", json::Value(pubkey)},
                       {"windows", json::Value(std::move(windows))}};
  return json::Value(json::Object{{"deep-link", json::Value(std::move(deep_link))},
                                  {"updater", json::Value(std::move(updater))}});
}

shell::AppContext build_app_context(const shell::AssetTable& assets) {
  shell::AppContext ctx;
  ctx.plugins = plugin_settings(config::builtin_server_url, config::updater_pubkey);
  // Only the address is kept, so the asset table must outlive the context.
  ctx.assets = &assets;
  // The logger does not exist yet: setup logs the warning once it does.
  if (auto icon = platform::program_icon()) {
    ctx.default_window_icon = std::move(*icon);
  } else {
    std::lock_guard lock(icon_warning_m);
    icon_warning = fmt::format("failed to load the default window icon from the application icon resource: {}",
                               icon.error());
  }
  ctx.product_name = std::string(config::product_name);
  ctx.identifier = std::string(config::identifier);
  ctx.version = std::string(config::version);
  ctx.content_security_policy = std::string(content_security_policy);
  shell::builtin_acl(ctx.acl);
  return ctx;
}

}  // namespace vornu::app

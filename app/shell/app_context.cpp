#include "app/shell/app_context.hpp"

#include "config/build.hpp"
#include "platform/shell/embedded.hpp"

namespace vornu::app {

json::Value plugin_settings(std::string_view server_url, std::string_view pubkey) {
  json::Object desktop{{"schemes", json::Value(json::Array{json::Value("vornu")})}};
  json::Object deep_link{{"desktop", json::Value(std::move(desktop))}};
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
  ctx.assets = &assets;
  ctx.product_name = std::string(config::product_name);
  ctx.identifier = std::string(config::identifier);
  ctx.version = std::string(config::version);
  ctx.content_security_policy = std::string(content_security_policy);
  shell::builtin_acl(ctx.acl);
  return ctx;
}

std::optional<std::string> default_window_icon_failure(const shell::AppContext& context) {
  // This platform has no icon resource to take the default window icon from.
  if (context.default_window_icon) return std::nullopt;
  return std::string("no icon resource on this platform");
}

}  // namespace vornu::app

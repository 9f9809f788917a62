#include "core/net/websocket.hpp"

#include "core/runtime/runtime.hpp"

namespace vornu::net {

std::expected<std::shared_ptr<captions::CaptionConnector>, std::string> make_websocket_connector(
    rt::Runtime& runtime, WebSocketOptions options) {
  (void)runtime, (void)options;
  return std::unexpected(std::string("not yet"));
}

std::string url_for_log(const url::Url& u) {
  std::string out = u.scheme() + "://" + u.host();
  if (u.port()) out += ":" + std::to_string(*u.port());
  return out;
}

std::string url_for_log(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u || !u->has_host()) return "(invalid address)";
  return url_for_log(*u);
}

}  // namespace vornu::net

#pragma once
// Proxy choice from the environment: https_proxy/HTTPS_PROXY for https, http_proxy for http
// (the upper-case HTTP_PROXY is ignored, as curl does, because CGI servers let clients set it),
// and no_proxy/NO_PROXY for hosts that are reached directly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vornu::net {

struct ProxyEnv {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
  static ProxyEnv from_environment();
};

struct Proxy {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string authorization;  // "Basic …" when the address carried user and password; else empty
};

// True when `host` (lower case, no brackets) with `port` is listed in `no_proxy`: "*", a host,
// a domain suffix (with or without a leading dot), each optionally with ":port".
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The proxy for a request to `scheme`://`host`:`port`, none for a direct connection, or an
// error text when the configured proxy address cannot be used.
std::expected<std::optional<Proxy>, std::string> choose_proxy(const ProxyEnv& env, std::string_view scheme,
                                                              std::string_view host, std::uint16_t port);

}  // namespace vornu::net

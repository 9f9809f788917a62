#pragma once
// The HTTP/1.1 client over TCP and TLS that carries every request to the service. Only the
// factory is visible here; Beast and OpenSSL stay inside the implementation.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/api/transport.hpp"
#include "core/net/proxy.hpp"

namespace vornu::rt {
class Runtime;
}

namespace vornu::net {

inline constexpr std::size_t kMaxResponseBody = 64u * 1024 * 1024;

struct TransportOptions {
  // Where proxies come from; none reads the environment when the transport is made.
  std::optional<ProxyEnv> proxy;
  // Responses whose body is larger fail with a transport error.
  std::size_t max_body = kMaxResponseBody;
  // Certificates trusted besides the system store (which follows SSL_CERT_FILE).
  std::optional<std::string> extra_ca_file;
};

// One exchange per connection; redirects are returned, not followed; the request's timeout
// covers resolving, connecting, the TLS handshake, writing and reading the whole body.
// Fails (with a text) only when the TLS set-up cannot be made.
std::expected<std::shared_ptr<api::HttpTransport>, std::string> make_beast_transport(rt::Runtime& runtime,
                                                                                     TransportOptions options = {});

// The check every request passes before anything is sent: header names are tokens and values
// hold no control character but tab (none of 0x00-0x08, 0x0A-0x1F, 0x7F). Returns the error
// text, naming the header but never its value.
std::optional<std::string> check_headers(const api::Headers& headers);

}  // namespace vornu::net

#pragma once
// The HTTP/1.1 client over TCP and TLS that carries every request to the service. Only the
// factory is visible here; Beast and OpenSSL stay inside the implementation.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/api/transport.hpp"
#include "core/net/proxy.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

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
  // Connections kept alive between exchanges: at most this many idle per origin (and proxy
  // route) and in all, each closed after this long unused. Zero keeps none.
  std::size_t idle_per_origin = 4;
  std::size_t idle_total = 16;
  // Above the 30-second chunk rhythm, below the 60 seconds after which servers commonly close.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(50)};
};

// Connections are kept alive and reused per origin; redirects are returned, not followed;
// the request's timeout covers resolving, connecting, the TLS handshake, writing and reading
// the whole body. A kept connection the server closed meanwhile is replaced by a fresh one;
// a request that met the close is sent once more only where that cannot duplicate it (not
// written whole, or a GET or PUT). Fails (with a text) only when the TLS set-up cannot be made.
std::expected<std::shared_ptr<api::HttpTransport>, std::string> make_beast_transport(rt::Runtime& runtime,
                                                                                     TransportOptions options = {});

// The check every request passes before anything is sent: header names are tokens and values
// hold no control character but tab (none of 0x00-0x08, 0x0A-0x1F, 0x7F). Returns the error
// text, naming the header but never its value.
std::optional<std::string> check_headers(const api::Headers& headers);

// Makes `ctx` trust the system certificates, read once per process (and per SSL_CERT_FILE /
// SSL_CERT_DIR setting) and shared, plus `extra_ca_file` for this context alone. The error
// text when a file cannot be read.
std::optional<std::string> trust_system_certificates(ssl_ctx_st* ctx, const std::optional<std::string>& extra_ca_file);

// The TLS settings every client of ours starts from (the API's and the caption vendor's): the
// system certificates and `extra_ca_file` as above, the peer's certificate verified, TLS 1.2 or
// newer. The error text when the certificates cannot be loaded.
std::optional<std::string> configure_client_tls(ssl_ctx_st* ctx, const std::optional<std::string>& extra_ca_file);

// How many times the system certificates have been read in this process.
std::size_t system_certificate_loads();

}  // namespace vornu::net

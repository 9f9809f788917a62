/*
 * Works out from environment settings whether a request goes through an HTTP proxy and with which
 * credentials. A ProxyEnv snapshot is taken first; choose_proxy then picks the variable for the
 * scheme, lets bypasses_proxy rule the host out, and parses what remains into a Proxy. Nothing is
 * cached here, so the result depends only on the snapshot and the arguments.
 */
#include "core/net/proxy.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "core/base/text.hpp"
#include "core/system/environment_variable.hpp"
#include "core/url/url.hpp"

namespace vornu::net {

namespace {
std::string env(const char* name) {
  return system::environment_variable(name).value_or(std::string());
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::string base64(std::string_view in) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 5 input bytes need 4 * 2 + 1 = 9,
  // and the resize below keeps the 8 returned.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
}  // namespace

ProxyEnv ProxyEnv::from_environment() {
  ProxyEnv e;
  e.https_proxy = env("https_proxy");
  // A variable set to nothing counts as unset, so the upper-case name is still consulted.
  if (e.https_proxy.empty()) e.https_proxy = env("HTTPS_PROXY");
  e.http_proxy = env("http_proxy");
  e.no_proxy = env("no_proxy");
  if (e.no_proxy.empty()) e.no_proxy = env("NO_PROXY");
  return e;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::string h = text::ascii_lower(host);
  std::size_t start = 0;
  // With `<=`, an empty list takes one harmless pass; after the last entry, start is size + 1 and
  // the loop ends.
  while (start <= no_proxy.size()) {
    auto end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = text::ascii_lower(trim(no_proxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::optional<std::uint16_t> entry_port;
    // "host:port", but not a bare IPv6 address.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_port = static_cast<std::uint16_t>(std::strtoul(entry.c_str() + colon + 1, nullptr, 10));
      entry.resize(colon);
    }
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry_port && *entry_port != port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    // The dot check keeps matches on label boundaries: for "example.com", "api.example.com" has
    // '.' at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has 'd' at index 2 and does
    // not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::expected<std::optional<Proxy>, std::string> choose_proxy(const ProxyEnv& e, std::string_view scheme,
                                                              std::string_view host, std::uint16_t port) {
  std::string raw(trim(scheme == "https" ? e.https_proxy : e.http_proxy));
  // Checked before parsing, so a malformed proxy address causes no error for hosts that bypass it.
  if (raw.empty() || bypasses_proxy(e.no_proxy, host, port)) return std::optional<Proxy>();
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = url::Url::parse(raw);
  if (!u || !u->has_host() || u->host().empty()) return std::unexpected("invalid proxy address");
  if (u->scheme() != "http") return std::unexpected("unsupported proxy scheme " + u->scheme());
  Proxy p;
  p.host = u->host();
  if (p.host.size() > 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = u->port_or_default().value_or(80);
  if (!u->username().empty() || !u->password().empty())
    p.authorization = "Basic " + base64(url::percent_decode(u->username()) + ":" + url::percent_decode(u->password()));
  return std::optional<Proxy>(std::move(p));
}

}  // namespace vornu::net

/*
 * Reads server addresses and version numbers into comparable values, and builds web page addresses
 * from a base address. Addresses are compared as ServerOrigin, so path and query play no part in
 * same_origin. The minimum-version check works on a copied AppConfigCacheContent and so needs no
 * lock itself.
 */
#include "core/api/server.hpp"

#include <fmt/format.h>

#include "core/api/client.hpp"
#include "core/base/text.hpp"
#include "core/url/url.hpp"

namespace vornu::api {
namespace {

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<ServerOrigin> server_origin(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u) return std::nullopt;
  if (u->scheme() != "http" && u->scheme() != "https") return std::nullopt;
  if (!u->has_host() || u->host().empty()) return std::nullopt;
  ServerOrigin o;
  o.scheme = u->scheme();
  o.host = text::ascii_lower(u->host());
  o.port = u->port_or_default().value_or(0);
  return o;
}

std::string origin_text(const ServerOrigin& o) {
  std::uint16_t default_port = o.scheme == "https" ? 443 : 80;
  if (o.port == default_port) return fmt::format("{}://{}", o.scheme, o.host);
  return fmt::format("{}://{}:{}", o.scheme, o.host, o.port);
}

bool same_origin(std::string_view url, const ServerOrigin& origin) {
  auto o = server_origin(url);
  return o && *o == origin;
}

// Accepts exactly three numeric parts: "v1.4.2-beta+7" loses its "v" and everything from the "-",
// and gives 1.4.2.
std::optional<Version> parse_version(std::string_view text) {
  text = text::trim_ascii(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto piece = text.substr(0, dot);
    // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
    if (piece.empty() || piece.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts[i] = v;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

// Answers false whenever the minimum is unknown: no configuration yet, no entry for the platform,
// or an entry that does not parse.
bool is_below_minimum_version(const AppConfigCacheContent& cache) {
  if (!cache.config) return false;
  auto it = cache.config->minVersion.find(cache.platform);
  if (it == cache.config->minVersion.end()) return false;
  auto min = parse_version(it->second);
  return min && cache.running < *min;
}

AppConfigCache::AppConfigCache(Version running) { content_.running = running; }

AppConfigCacheContent AppConfigCache::snapshot() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void AppConfigCache::replace(AppConfig config) {
  std::lock_guard lock(mutex_);
  content_.config = std::move(config);
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!hex(t[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> meeting_page_url(std::string_view base, std::string_view id) {
  // Checked before the id enters the path, so it can bring in no slash or query.
  if (!is_uuid_text(id)) return std::nullopt;
  auto joined = join_api_path(base, fmt::format("/meetings/{}", id));
  if (!joined) return std::nullopt;
  return *joined;
}

std::string onboarding_url(std::string_view base, bool setup_done, std::optional<std::string_view> language) {
  auto u = url::Url::parse(base);
  if (!u) return std::string(base);
  u->set_query(std::nullopt);
  u->set_fragment(std::nullopt);
  u->set_path(setup_done ? "/" : "/app/onboarding");
  // The language is added only while setup is unfinished, and only for these two values.
  if (!setup_done && language && (*language == "en" || *language == "ja")) u->append_query_pair("lang", *language);
  return u->href();
}

}  // namespace vornu::api

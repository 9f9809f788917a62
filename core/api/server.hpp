#pragma once
// Small pure operations over the server address, versions and the service's web pages.
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/app_config.hpp"

namespace vornu::api {

struct ServerOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case
  std::uint16_t port = 0;
  bool operator==(const ServerOrigin&) const = default;
};

std::optional<ServerOrigin> server_origin(std::string_view url);
std::string origin_text(const ServerOrigin& o);
bool same_origin(std::string_view url, const ServerOrigin& origin);

struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

struct AppConfigCacheContent {
  std::string platform = "windows";
  std::optional<AppConfig> config;
  Version running;
};

bool is_below_minimum_version(const AppConfigCacheContent& cache);

// The shared cache of the last app configuration read; readers take a copy.
class AppConfigCache {
 public:
  explicit AppConfigCache(Version running);
  AppConfigCacheContent snapshot() const;
  void replace(AppConfig config);

 private:
  mutable std::mutex mutex_;
  AppConfigCacheContent content_;
};

bool is_uuid_text(std::string_view text);

std::optional<std::string> meeting_page_url(std::string_view base, std::string_view id);
std::string onboarding_url(std::string_view base, bool setup_done, std::optional<std::string_view> language);

}  // namespace vornu::api

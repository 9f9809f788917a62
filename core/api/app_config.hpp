#pragma once
// The service's app configuration: minimum versions per platform, organisation and flags.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/errors.hpp"
#include "core/json/json.hpp"

namespace vornu::api {

struct Org {
  std::string name;
  std::optional<std::string> tenant;
  bool operator==(const Org&) const = default;
};

struct AppConfig {
  std::map<std::string, std::string> minVersion;
  std::optional<Org> org;
  std::map<std::string, json::Value> flags;
  bool operator==(const AppConfig&) const = default;
};

// UnexpectedResponse "app config" for any body that does not read.
std::expected<AppConfig, ApiError> read_app_config(std::string_view body);

}  // namespace vornu::api

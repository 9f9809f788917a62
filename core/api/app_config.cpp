/*
 * Turns a configuration reply body into an AppConfig by parsing it as JSON and reading the known
 * members, the nested organisation through its own Decode specialisation.
 */
#include "core/api/app_config.hpp"

namespace vornu::json {

template <>
struct Decode<api::Org> {
  static Result<void> read(const Value& v, api::Org& out) {
    return Record("Org").optional("name", out.name).optional("tenant", out.tenant).read(v);
  }
};

}  // namespace vornu::json

namespace vornu::api {

std::expected<AppConfig, ApiError> read_app_config(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(ApiError::unexpected("app config"));
  AppConfig c;
  auto r = json::Record("AppConfig")
               .optional("minVersion", c.minVersion)
               .optional("org", c.org)
               .optional("flags", c.flags)
               .read(*doc);
  // Gives the same error as a failed parse, so callers cannot tell the two apart.
  if (!r) return std::unexpected(ApiError::unexpected("app config"));
  return c;
}

}  // namespace vornu::api

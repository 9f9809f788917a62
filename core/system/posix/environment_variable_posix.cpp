/*
 * Copies the name to get a terminated string for getenv; an unset variable gives nullopt, an empty
 * one "".
 */
#include "core/system/environment_variable.hpp"

#include <cstdlib>

namespace vornu::system {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace vornu::system

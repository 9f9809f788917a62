/*
 * Finds an id by walking the name table, as a name's index plus 50000 is its id.
 */
#include "platform/uia/control_types.hpp"

namespace vornu::platform::uia {

std::optional<std::int32_t> control_type_id(std::string_view name) {
  using namespace control_types_detail;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return first_id + static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

}  // namespace vornu::platform::uia

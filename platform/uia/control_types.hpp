#pragma once
// Names of the UI Automation control type ids 50000 to 50040 ("Button" … "AppBar").
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornu::platform::uia {

// "Unknown" outside 50000 to 50040.
std::string_view control_type_name(std::int32_t id);
std::optional<std::int32_t> control_type_id(std::string_view name);

}  // namespace vornu::platform::uia

#pragma once
// The default window icon: the program's own icon resource (id 32512) at the system's large
// icon size, as RGBA. Where there is no such resource the error says so.
#include <expected>
#include <string>

#include "platform/shell/shell.hpp"

namespace vornu::platform {

inline constexpr int program_icon_resource = 32512;

std::expected<shell::Icon, std::string> program_icon();

}  // namespace vornu::platform

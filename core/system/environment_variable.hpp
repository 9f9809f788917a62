#pragma once
// One variable of the process environment, as UTF-8 (read wide on Windows).
#include <optional>
#include <string>
#include <string_view>

namespace vornu::system {

// The variable's bytes when it exists (on Windows its UTF-16 text converted to UTF-8).
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace vornu::system

#pragma once
// A link scheme's class in the user's part of the registry, so Windows opens links of the
// scheme with this program: HKCU\Software\Classes\<scheme> with "URL Protocol" and the command
// "\"<executable>\" \"%1\"" under shell\open\command.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace vornu::platform {

// The scheme must be a plain scheme word ([a-z][a-z0-9+.-]*): anything else could name another
// key. The executable's path is quoted, and a quote in it is refused.
std::expected<void, RegError> register_link_scheme(Registry& registry, std::string_view scheme,
                                                   const std::filesystem::path& executable);

// "Software\\Classes\\<scheme>".
std::string link_scheme_key(std::string_view scheme);

}  // namespace vornu::platform

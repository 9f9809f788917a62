/*
 * Converts through widen and narrow, so malformed text does not survive a round trip unchanged.
 */
#include "core/system/utf8_path.hpp"

#include "core/system/windows/wide_text.hpp"

namespace vornu::system {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace vornu::system

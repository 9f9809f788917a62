#include "core/system/utf8_path.hpp"

namespace vornu::system {

// Paths here are bytes, taken and given back as they are.
std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace vornu::system

#pragma once
// Paths made from UTF-8 and read back as UTF-8, whatever the system's own path encoding: on
// Windows a path is UTF-16 and std::filesystem would take narrow text as the ANSI code page.
#include <filesystem>
#include <string>
#include <string_view>

namespace vornu::system {

std::filesystem::path path_from_utf8(std::string_view utf8);
// Never throws; on Windows an unpaired surrogate becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace vornu::system

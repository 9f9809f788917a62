/*
 * Finds the running program's file by reading the /proc/self/exe link, so it needs /proc mounted.
 */
#include "core/system/executable_path.hpp"

namespace vornu::system {

std::expected<std::filesystem::path, std::error_code> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return p;
}

}  // namespace vornu::system

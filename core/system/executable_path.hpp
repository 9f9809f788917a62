#pragma once
// The full path of the running program's executable.
#include <expected>
#include <filesystem>
#include <system_error>

namespace vornu::system {

std::expected<std::filesystem::path, std::error_code> executable_path();

}  // namespace vornu::system

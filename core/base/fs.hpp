#pragma once
// Whole-file replacement that survives a crash or power loss at any point.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vornu::fs {

// Writes `bytes` to `temp`, flushes it to disk, renames it over `target`, then flushes the
// folder so the rename itself is durable. On failure the temporary is removed and `target`
// keeps its old content.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes);

// The settings and unsent log lines use the target's name with its extension replaced by "json.tmp".
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

// Writes and flushes one file (no rename); used where the caller renames itself.
std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes);
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// The whole content of a file; none on any failure (missing, locked, a folder, a read error).
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vornu::fs

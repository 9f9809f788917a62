/*
 * Reads whole files and replaces them through a temporary. replace_file ties the steps together:
 * write and flush the temporary, rename it over the target, then flush the folder. The order
 * matters, since a rename before the flush could leave the target's name on content that is not
 * yet on disk.
 */
#include "core/base/fs.hpp"

#include <cstdio>

#include "core/system/files.hpp"

namespace vornu::fs {
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* f = system::open_file(path, "rb");
  if (!f) return std::nullopt;
  std::string bytes;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // fread returns 0 both at the end and on an error, so only this tells a whole file from a
  // partial one; it has to be asked before fclose ends the stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return bytes;
}

std::filesystem::path json_tmp_path(const std::filesystem::path& target) {
  auto p = target;
  p.replace_extension("json.tmp");
  return p;
}

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  return system::write_file_synced(path, bytes);
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  return system::sync_directory(dir);
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes) {
  if (auto r = write_file_synced(temp, bytes); !r) {
    std::error_code ignored;
    // A separate error code keeps a failed clean-up from hiding the write error that is returned.
    std::filesystem::remove(temp, ignored);
    return r;
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(ec);
  }
  // The new content is in place; a failed folder flush only weakens durability.
  (void)sync_directory(target.parent_path());
  return {};
}

}  // namespace vornu::fs

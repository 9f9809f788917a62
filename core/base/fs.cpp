#include "core/base/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vornu::fs {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string bytes;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  auto ec = rc != 0 ? last_error() : std::error_code{};
  ::close(fd);
  if (rc != 0) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes) {
  if (auto r = write_file_synced(temp, bytes); !r) {
    std::error_code ignored;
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

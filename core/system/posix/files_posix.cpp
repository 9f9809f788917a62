/*
 * Does file work on raw POSIX descriptors: whole writes flushed to disk, reads of a file's start,
 * appends, renames and removals. Both whole-file writers go through write_all and then fsync
 * before they report success, and the errno of a failed call becomes the returned error.
 * AppendFile owns one descriptor, -1 for none, which moves between objects and is closed by the
 * last owner. Making a new or renamed name durable takes a separate sync_directory on its folder.
 */
#include "core/system/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vornu::system {
namespace {

// Must run straight after the failed call, since a later call may change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part: of 10 bytes with 4 written, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  if (!write_all(fd, bytes)) {
    // Saved before close, which may overwrite errno.
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  // close can still report a write error, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL fails on a name already there, even a dangling link, so the unlinks below are reached
  // only after this call created the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  // An empty path, such as the parent_path of a bare file name, means the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  auto ec = rc != 0 ? last_error() : std::error_code{};
  ::close(fd);
  if (rc != 0) return std::unexpected(ec);
  return {};
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // The full max is allocated up front, however short the file is.
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    // End of file: with max 100 and a 30-byte file, the result is cut to 30 bytes below.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The source is left at -1, so its destructor closes nothing.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

std::expected<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND puts each write at the file's current end, even when another process has added to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  AppendFile f;
  f.handle_ = fd;
  return f;
}

bool AppendFile::is_open() const { return handle_ >= 0; }

std::expected<std::uint64_t, std::error_code> AppendFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> AppendFile::append(std::string_view bytes) {
  if (!write_all(static_cast<int>(handle_), bytes)) return std::unexpected(last_error());
  return {};
}

void AppendFile::close() {
  // The field is set to -1 before the descriptor is closed, so a second close does nothing.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// A file that is already missing counts as removed.
bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace vornu::system

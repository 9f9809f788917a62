#pragma once
// The file calls the store, the chunks and the log need beyond std::filesystem: writes that
// reach the disk before they return, and reads that name the file by its native path.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vornu::system {

// Creates or truncates the file, writes all of `bytes` and flushes them to the disk.
std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Makes the file anew (failing when anything, a link included, has the name), writes all of
// `bytes` and flushes them to the disk. A failed write leaves no file.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Flushes the folder's entries (a rename into it) to the disk; a no-op where the system
// makes renames durable itself.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// fopen of the native path (wide on Windows), never inherited by child processes.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Up to `max` bytes from the start of the file.
std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path, std::size_t max);

// A file opened to append lines, each write reaching the file at once (no buffering here).
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();

  static std::expected<AppendFile, std::error_code> open(const std::filesystem::path& path);
  bool is_open() const;
  // The file's size now; none when it cannot be read.
  std::expected<std::uint64_t, std::error_code> size() const;
  // Writes all of `bytes` at the end of the file.
  std::expected<void, std::error_code> append(std::string_view bytes);
  void close();

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

// Renames `from` over `to` (replacing it); false when it fails. Removing a missing file succeeds.
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
bool remove_file(const std::filesystem::path& path);

}  // namespace vornu::system

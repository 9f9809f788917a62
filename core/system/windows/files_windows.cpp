/*
 * Does file work on raw Win32 handles: whole writes flushed to disk, reads of a file's start,
 * appends, renames and removals. Both whole-file writers go through write_all and then
 * FlushFileBuffers before they report success, and the last Windows error of a failed call becomes
 * the returned error. AppendFile keeps its handle as an integer, -1 for none, and passes it
 * through as_handle for each call; ownership moves with the object and the destructor closes it.
 */
#include "core/system/files.hpp"

#include <algorithm>
#include <utility>

#include "core/system/windows/wide_text.hpp"

namespace vornu::system {
namespace {

// Other processes may read, write, rename or delete the file while it is open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes calls of 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
    // Advances by what was really written, which may be less than the chunk.
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::expected<void, std::error_code> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_ALWAYS empties a file that already exists, so a failure further down leaves the old
  // content lost.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_windows_error());
  if (!write_all(h, bytes) || !FlushFileBuffers(h)) {
    // Saved before CloseHandle, which may change the last error.
    auto ec = last_windows_error();
    CloseHandle(h);
    return std::unexpected(ec);
  }
  if (!CloseHandle(h)) return std::unexpected(last_windows_error());
  return {};
}

// Creates the file with no sharing, so nobody else can open it until it is fully written and
// closed. A failure after creation deletes the unfinished file.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_NEW fails on any existing name; a reparse point is not followed to create through it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_windows_error());
  if (!write_all(h, bytes) || !FlushFileBuffers(h)) {
    auto ec = last_windows_error();
    // Must come before the delete: the handle shares nothing, so DeleteFileW would fail while it
    // is open.
    CloseHandle(h);
    DeleteFileW(path.c_str());
    return std::unexpected(ec);
  }
  if (!CloseHandle(h)) {
    auto ec = last_windows_error();
    DeleteFileW(path.c_str());
    return std::unexpected(ec);
  }
  return {};
}

// NTFS journals the rename itself; the folder is only checked to be one.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  // An empty path, such as the parent_path of a bare file name, means the current folder.
  DWORD attributes = GetFileAttributesW(dir.empty() ? L"." : dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_windows_error());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

// Mode "rb" is passed on as "rbN".
std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // "N": the descriptor is not inherited by child processes.
  return _wfopen(path.c_str(), widen(std::string(mode) + "N").c_str());
}

std::expected<std::string, std::error_code> read_prefix(const std::filesystem::path& path, std::size_t max) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_windows_error());
  // The full max is allocated up front, however short the file is.
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    DWORD n = 0;
    // ReadFile also takes a 32-bit length, so one call asks for at most 1 GiB.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(max - got, 1u << 30));
    if (!ReadFile(h, out.data() + got, want, &n, nullptr)) {
      auto ec = last_windows_error();
      CloseHandle(h);
      return std::unexpected(ec);
    }
    // A successful read of zero bytes is the end of the file: with max 100 and a 30-byte file, the
    // result is cut to 30.
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  out.resize(got);
  return out;
}

// The source is left at -1, so its destructor closes nothing.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, or it would leak when overwritten.
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

std::expected<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land at the file's current end.
  // OPEN_ALWAYS keeps existing content and creates a missing file.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_windows_error());
  AppendFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  return f;
}

// -1 is also the value of INVALID_HANDLE_VALUE.
bool AppendFile::is_open() const { return handle_ != -1; }

std::expected<std::uint64_t, std::error_code> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_windows_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<void, std::error_code> AppendFile::append(std::string_view bytes) {
  if (!write_all(as_handle(handle_), bytes)) return std::unexpected(last_windows_error());
  return {};
}

void AppendFile::close() {
  // The field is set to -1 before the handle is closed, so a second close does nothing.
  if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without this flag the move would fail when the target exists.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return true;
  DWORD e = GetLastError();
  // A missing file or folder counts as removed; other errors do not.
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

}  // namespace vornu::system

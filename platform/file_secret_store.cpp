/*
 * Keeps secrets in one text file inside a private folder, using POSIX file calls. Each operation
 * holds the mutex, loads and parses the whole file into a map, and looks up or changes one entry;
 * a change is then written back as a whole new file. Nothing is cached between calls, so the file
 * is the only state. Both load and save check the folder first, and failures come back as text
 * that never includes a secret.
 */
#include "platform/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace vornu::platform {
namespace {

// First line of the file; each further line is one entry: service, user and secret, each in
// hex, separated by one blank. Hex keeps every byte of a secret and no line break inside one.
constexpr std::string_view kHeader = "vornu-credentials 1";
// 1,048,576 bytes; load accepts exactly this size and refuses one byte more.
constexpr std::size_t kMaxFile = 1 << 20;

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

std::string err_text(int e) { return std::strerror(e); }

// The loop variable must be unsigned: a negative char would shift to a negative index into digits.
// "J" is 74, which gives digits 4 and 10, so "4a".
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Exact inverse of hex: takes lowercase digits only and refuses an odd length. "4a" gives 4 * 16 +
// 10 = 74, "J"; empty text gives an empty string, which is a valid field.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Strict: one bad line rejects the whole file, so a later save cannot silently drop entries that
// were not understood. If a service and user pair occurs twice, the last line wins.
std::optional<Entries> parse(std::string_view text) {
  Entries out;
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
      continue;
    }
    auto a = line.find(' ');
    // Exactly two blanks are required. "6162  63" has them at 4 and 5, so service is "ab", user is
    // empty and secret is "c".
    auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
    auto service = unhex(line.substr(0, a));
    auto user = unhex(line.substr(a + 1, b - a - 1));
    auto secret = unhex(line.substr(b + 1));
    if (!service || !user || !secret) return std::nullopt;
    out[{std::move(*service), std::move(*user)}] = std::move(*secret);
  }
  // Text without even a header, such as an empty file, is an error and not an empty store.
  if (first) return std::nullopt;
  return out;
}

std::string format(const Entries& entries) {
  std::string out(kHeader);
  out.push_back('\n');
  for (const auto& [key, secret] : entries) {
    out += hex(key.first) + ' ' + hex(key.second) + ' ' + hex(secret);
    out.push_back('\n');
  }
  return out;
}

// The folder must be a folder (not a link to one) of this user that no one else may enter.
std::expected<void, std::string> check_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return std::unexpected(std::string("no private runtime folder"));
  struct stat st {};
  // lstat reports on a link itself, so a link to a folder fails the next test.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(folder.string() + ": " + err_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user");
  // 077 covers all group and other bits: 0700 passes, 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return std::unexpected(folder.string() + " is open to other users");
  return {};
}

std::expected<Entries, std::string> load(const std::filesystem::path& folder, const std::filesystem::path& path) {
  if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
  // O_NOFOLLOW refuses a link at the final name. O_NONBLOCK keeps the open from waiting for a
  // writer if the name is a FIFO, which the type check then rejects.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // No file yet means no entries, so the first write can start from an empty map.
    if (errno == ENOENT) return Entries{};
    return std::unexpected(path.string() + ": " + err_text(errno));
  }
  struct stat st {};
  std::string why;
  // Checked on the open descriptor, so the answers concern the very file that is read, even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) why = err_text(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a file";
  else if (st.st_uid != ::geteuid()) why = "belongs to another user";
  else if ((st.st_mode & 077) != 0) why = "open to other users";
  else if (static_cast<std::size_t>(st.st_size) > kMaxFile) why = "too large";
  std::string text;
  if (why.empty()) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = err_text(errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Counted again because the file can grow after fstat gave its size.
      if (text.size() > kMaxFile) {
        why = "too large";
        break;
      }
    }
  }
  ::close(fd);
  if (!why.empty()) return std::unexpected(path.string() + ": " + why);
  auto entries = parse(text);
  if (!entries) return std::unexpected(path.string() + ": not a credential file of this program");
  return std::move(*entries);
}

// A file of its own, mode 0600 from its creation, then renamed over the old one: a reader
// sees the old entries or the new, never part of them.
std::expected<void, std::string> save(const std::filesystem::path& folder, const std::filesystem::path& path,
                                      const Entries& entries) {
  if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
  // An empty store is the absence of the file, which load reads back as no entries. A file already
  // gone counts as success.
  if (entries.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(path.string() + ": " + err_text(errno));
    return {};
  }
  static std::atomic<unsigned> counter{0};
  // Must be in the same folder, since rename cannot cross file systems. Process id and counter
  // keep names apart between processes and between saves in one process.
  auto temp = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1)));
  // O_EXCL fails if the name exists, so an existing file is never reused.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(temp.string() + ": " + err_text(errno));
  const std::string text = format(entries);
  std::string why;
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) why = err_text(errno);
  // write may accept only part of the text, so the loop continues from the bytes done.
  for (std::size_t done = 0; why.empty() && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) why = n < 0 ? err_text(errno) : "nothing written";
    else done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (why.empty() && ::fsync(fd) != 0) why = err_text(errno);
  if (::close(fd) != 0 && why.empty()) why = err_text(errno);
  if (why.empty() && ::rename(temp.c_str(), path.c_str()) != 0) why = err_text(errno);
  if (!why.empty()) {
    ::unlink(temp.c_str());
    return std::unexpected(path.string() + ": " + why);
  }
  // Flushes the folder so that the rename itself survives a crash. Best effort: the new file is
  // already in place, so a failure here is not reported.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

// path_ is built from folder_, not from the moved-from parameter, so folder_ must be declared
// first. An empty folder leaves path_ empty instead of relative to the working directory, and
// check_folder then refuses each operation.
FileSecretStore::FileSecretStore(std::filesystem::path folder, std::string file_name)
    : folder_(std::move(folder)), path_(folder_.empty() ? std::filesystem::path() : folder_ / file_name) {}

std::expected<std::optional<std::string>, std::string> FileSecretStore::read_secret(std::string_view service,
                                                                                    std::string_view user) {
  std::lock_guard lock(mutex_);
  auto entries = load(folder_, path_);
  if (!entries) return std::unexpected(entries.error());
  auto it = entries->find({std::string(service), std::string(user)});
  // A missing entry is a success holding no value; the error side is kept for a store that cannot
  // be read.
  if (it == entries->end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> FileSecretStore::write_secret(std::string_view service, std::string_view user,
                                                               std::string_view secret) {
  // Held from load through save, so two threads cannot start from the same entries and lose one
  // change.
  std::lock_guard lock(mutex_);
  auto entries = load(folder_, path_);
  if (!entries) return std::unexpected(entries.error());
  (*entries)[{std::string(service), std::string(user)}] = std::string(secret);
  return save(folder_, path_, *entries);
}

std::expected<void, std::string> FileSecretStore::delete_secret(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  auto entries = load(folder_, path_);
  if (!entries) return std::unexpected(entries.error());
  // Deleting an absent entry succeeds without rewriting the file.
  if (entries->erase({std::string(service), std::string(user)}) == 0) return {};
  return save(folder_, path_, *entries);
}

}  // namespace vornu::platform

/*
 * Writes log lines to app.log and passes the kept messages on to a queue. install_file_logger
 * opens a FileLogger and registers it with the log facade. log_write then filters a record, cleans
 * its message and, under the mutex, rotates a full file, opens a closed one and appends; the queue
 * gets the message after the lock is released. size_ and uncounted_ follow the bytes of the open
 * file and are guarded by that mutex.
 */
#include "app/shell/logging/file_logger.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu {
namespace {

// The line of a message already free of line breaks.
std::string line_of(UtcTime time, log::Level level, std::string_view clean_message) {
  // A nanosecond clock spans the years 1678 to 2262, so the time always formats.
  std::string line = format_utc_millis(time);
  line += ' ';
  fmt::format_to(std::back_inserter(line), "{:<5} ", log::level_name(level));
  line += clean_message;
  return line;
}

}  // namespace

bool is_own_log_target(std::string_view target) { return target.starts_with("vornu"); }

bool log_filter_passes(log::Level level, std::string_view target) {
  log::Level threshold = is_own_log_target(target) ? log::Level::Info : log::Level::Warn;
  // Levels count up from severe to verbose, so a lower or equal one passes: Info from
  // "vornu::power" is kept, Info from a foreign target lies above Warn and is dropped.
  return static_cast<unsigned char>(level) <= static_cast<unsigned char>(threshold);
}

std::string log_message_text(std::string_view message) {
  // Whatever a reader of the file could take for the end of a line or a terminal command
  // becomes a blank: every C0 and C1 control character (CR, LF, NEL, ESC, ...), DEL and the
  // Unicode line and paragraph separators. Bytes that are not UTF-8 become U+FFFD.
  auto breaks_line = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; };
  std::string text;
  text.reserve(std::min(message.size(), max_log_message_chars * 4));
  std::size_t i = 0;
  // The limit counts characters, not bytes, so the cut cannot split a UTF-8 sequence. CR LF counts
  // as two and becomes two blanks.
  for (std::size_t chars = 0; i < message.size() && chars < max_log_message_chars; ++chars) {
    const auto c = text::utf8_decode(message, i);
    if (!c.valid)
      text += "\xEF\xBF\xBD";
    else if (breaks_line(c.cp))
      text += ' ';
    else
      text.append(message.substr(i, c.len));
    i += c.len;
  }
  return text;
}

std::string format_log_line(UtcTime time, log::Level level, std::string_view message) {
  return line_of(time, level, log_message_text(message));
}

std::filesystem::path rotated_log_path(const std::filesystem::path& log_path, int number) {
  auto p = log_path;
  p += fmt::format(".{}", number);
  return p;
}

FileLogger::FileLogger(std::filesystem::path path, std::shared_ptr<LogLineSink> queue,
                       std::shared_ptr<const Clock> clock, std::uint64_t limit)
    : path_(std::move(path)),
      queue_(std::move(queue)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      limit_(limit) {}

FileLogger::~FileLogger() = default;

std::expected<std::shared_ptr<FileLogger>, std::error_code> FileLogger::open(
    const std::filesystem::path& logs_dir, std::shared_ptr<LogLineSink> queue,
    std::shared_ptr<const Clock> clock, std::uint64_t limit) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) return std::unexpected(ec);
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<FileLogger> logger(
      new FileLogger(logs_dir / "app.log", std::move(queue), std::move(clock), limit));
  // Declared after `logger`, so a failed open releases the lock before the object and its mutex
  // are destroyed.
  std::lock_guard lock(logger->mutex_);
  if (auto err = logger->open_file()) return std::unexpected(err);
  return logger;
}

std::error_code FileLogger::open_file() {
  // Other processes may read, write, rename or delete the file while it is open (Windows:
  // FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE).
  auto file = system::AppendFile::open(path_);
  if (!file) return file.error();
  auto size = file->size();
  if (!size) return size.error();
  file_ = std::move(*file);
  size_ = *size;
  // The file may have been replaced by a shorter one; without the cap, size_ - uncounted_ would
  // wrap around and cause a rotation at once.
  uncounted_ = std::min(uncounted_, size_);
  return {};
}

// Works from the oldest copy to the newest, so that no rename meets a taken name: ".2" goes, ".1"
// becomes ".2", app.log becomes ".1". The file stays closed, and log_write opens the next one. If
// app.log cannot be moved at 5,242,800 bytes, all of them become uncounted and the same file is
// continued.
void FileLogger::rotate() {
  file_.close();
  system::remove_file(rotated_log_path(path_, 2));
  system::rename_file(rotated_log_path(path_, 1), rotated_log_path(path_, 2));
  bool moved = system::rename_file(path_, rotated_log_path(path_, 1));
  uncounted_ = moved ? 0 : size_;
}

bool FileLogger::log_enabled(log::Level level, std::string_view target) const {
  return log_filter_passes(level, target);
}

void FileLogger::log_write(const log::Record& record) {
  if (!log_filter_passes(record.level, record.target)) return;
  std::string message = log_message_text(record.message);
  std::string line = line_of(clock_->utc_now(), record.level, message);
  const std::uint64_t length = line.size() + 1;
  line += '\n';
  {
    std::lock_guard lock(mutex_);
    // A closed file is not rotated, because size_ may be out of date until open_file reads it
    // again.
    if (file_.is_open() && size_ - uncounted_ + length > limit_) rotate();
    // open_file returns an error code, so the negation means success. After a failure each later
    // line tries to open the file again, and the queue still gets its message.
    if (file_.is_open() || !open_file()) {
      if (file_.append(line)) size_ += length;
    }
  }
  // Outside the lock, so a slow queue does not hold up other writers; lines from several threads
  // may therefore reach it in another order than the file.
  if (queue_) queue_->push_line(record.level, message);
}

// Taking the mutex waits for a write in progress to finish.
void FileLogger::log_flush() { std::lock_guard lock(mutex_); }

std::shared_ptr<FileLogger> install_file_logger(const std::filesystem::path& logs_dir,
                                                std::shared_ptr<LogLineSink> queue,
                                                std::shared_ptr<const Clock> clock,
                                                std::FILE* err, std::uint64_t limit) {
  auto logger = FileLogger::open(logs_dir, std::move(queue), std::move(clock), limit);
  if (!logger) {
    fmt::print(err, "cannot open log in {}: {}\n", system::path_to_utf8(logs_dir), logger.error().message());
    std::fflush(err);
    return nullptr;
  }
  if (!log::install(*logger, log::Level::Info)) return nullptr;  // the first logger stays
  return *logger;
}

}  // namespace vornu

#pragma once
// The process-wide logger: "app.log" in the logs folder, rotated by size with two older files,
// each kept line also handed to the app-log queue.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/app_log/line_sink.hpp"
#include "core/base/clock.hpp"
#include "core/base/log.hpp"
#include "core/system/files.hpp"

namespace vornu {

inline constexpr std::uint64_t default_log_limit = 5'242'880;

// Own targets ("vornu", "vornu_core::…", "vornu_capture::…") pass from info, others from warn.
bool is_own_log_target(std::string_view target);
bool log_filter_passes(log::Level level, std::string_view target);

// "{24-character UTC time} {level:<5} {message}" without the line feed; the message as
// log_message_text gives it.
std::string format_log_line(UtcTime time, log::Level level, std::string_view message);
// The message as the file and the queue keep it: its first max_log_message_chars characters,
// each control character and line or paragraph separator replaced by one blank.
std::string log_message_text(std::string_view message);

// The log file's full path with "." and the number appended.
std::filesystem::path rotated_log_path(const std::filesystem::path& log_path, int number);

class FileLogger final : public log::Logger {
 public:
  // Creates the logs folder and opens "app.log" in it for appending.
  static std::expected<std::shared_ptr<FileLogger>, std::error_code> open(
      const std::filesystem::path& logs_dir, std::shared_ptr<LogLineSink> queue,
      std::shared_ptr<const Clock> clock, std::uint64_t limit = default_log_limit);

  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool log_enabled(log::Level level, std::string_view target) const override;
  void log_write(const log::Record& record) override;
  void log_flush() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLogger(std::filesystem::path path, std::shared_ptr<LogLineSink> queue,
             std::shared_ptr<const Clock> clock, std::uint64_t limit);
  std::error_code open_file();  // caller holds mutex_
  void rotate();                // caller holds mutex_

  const std::filesystem::path path_;
  const std::shared_ptr<LogLineSink> queue_;
  const std::shared_ptr<const Clock> clock_;
  const std::uint64_t limit_;

  std::mutex mutex_;
  system::AppendFile file_;
  std::uint64_t size_ = 0;
  // Bytes of the current file that do not count towards the limit: when app.log could not be
  // renamed away, rotation is tried again only after another `limit_` bytes, so the older
  // copies are not shifted away (and lost) on every line.
  std::uint64_t uncounted_ = 0;
};

// Setup's step: builds the logger and installs it with the facade's maximum level info; on
// failure writes "cannot open log in {}: {}" to `err`, installs nothing and returns null. When a
// logger is installed already, the new one is discarded (null) and the first one stays.
std::shared_ptr<FileLogger> install_file_logger(const std::filesystem::path& logs_dir,
                                                std::shared_ptr<LogLineSink> queue,
                                                std::shared_ptr<const Clock> clock,
                                                std::FILE* err = stderr,
                                                std::uint64_t limit = default_log_limit);

}  // namespace vornu

#pragma once
// The queue of kept log lines for the service, its upload in batches to /api/app/logs, and the
// unsent lines saved in "pending-upload.json" across a restart.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.hpp"
#include "core/app_log/line_sink.hpp"
#include "core/base/clock.hpp"
#include "core/json/json.hpp"
#include "core/runtime/sync.hpp"

namespace vornu::app_log {

enum class LineLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view line_level_word(LineLevel l);
LineLevel line_level_of(log::Level l);

struct Line {
  std::int64_t t_ms = 0;
  LineLevel level = LineLevel::Info;
  std::string msg;
  bool operator==(const Line&) const = default;
};

struct QueuedLine {
  Line line;
  std::uint64_t seq = 0;  // 0 only for the drop notice, which is never queued
};

inline constexpr std::size_t max_queued_lines = 5000;
// The queued messages' bytes are bounded too: 5,000 lines of 419 bytes, where a usual line
// takes less than half that.
inline constexpr std::size_t max_queued_bytes = 2 * 1024 * 1024;
// The largest "pending-upload.json" that is read back. What the bounded queue writes stays
// below it (JSON escapes make a message at most six times longer); a larger file is not ours.
inline constexpr std::size_t max_pending_file_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_batch_lines = 200;

enum class UploadOutcome : std::uint8_t { Delivered, Rejected, SignedOut, Transient };
UploadOutcome upload_outcome(const std::expected<api::HttpResponse, api::ApiError>& result);

class AppLogQueue final : public LogLineSink {
 public:
  AppLogQueue(std::optional<std::filesystem::path> pending_path, std::shared_ptr<const Clock> clock);

  void push_line(log::Level level, std::string_view message) override;

  // Setup: puts the unsent lines of the previous run back (the file is removed first).
  void restore_pending_lines();
  // Exit: writes every queued line, or removes the file when there are none. Never fails.
  void save_pending_lines();

  // One batch of at most 200 lines (the drop notice first when lines were dropped), marked in
  // flight; none while one is out, the queue is empty or the retry time has not come.
  std::optional<std::vector<QueuedLine>> take_batch();
  void settle(UploadOutcome outcome, std::uint64_t last_seq);

  // Wakes the upload task; keeps at most one wake-up given while nobody waits.
  rt::Notify& wake() { return wake_; }

  std::vector<Line> queued_lines() const;
  std::size_t queued_count() const;
  std::size_t queued_bytes() const;
  std::chrono::nanoseconds backoff() const;
  std::optional<MonoTime> retry_at() const;

 private:
  const std::optional<std::filesystem::path> pending_path_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::deque<QueuedLine> lines_;
  std::size_t bytes_ = 0;  // of the messages in lines_
  std::uint64_t next_seq_ = 1;
  std::uint64_t dropped_ = 0;
  bool in_flight_ = false;
  std::chrono::nanoseconds backoff_{0};
  std::optional<MonoTime> retry_at_;
  rt::Notify wake_;
};

// "pending-upload.json": a compact array of {"t_ms","level","msg"} objects, oldest first.
std::string write_pending_lines(const std::vector<Line>& lines);
json::Result<std::vector<Line>> read_pending_lines(std::string_view text);

// The "t" of a line: RFC 3339 UTC, fraction only when not zero; out-of-range years give the epoch.
std::string line_time_text(std::int64_t t_ms);

json::Value app_log_body(const std::vector<QueuedLine>& batch, std::string_view app, std::string_view version,
                         std::string_view os);

struct AppLogTiming {
  std::chrono::nanoseconds turn{std::chrono::seconds(30)};
  std::chrono::nanoseconds after_wake{std::chrono::seconds(2)};
};

// Runs until the process ends (or the coroutine is destroyed).
boost::asio::awaitable<void> app_log_upload_task(std::shared_ptr<AppLogQueue> queue,
                                                 std::shared_ptr<api::ApiClient> client, std::string app,
                                                 std::string version, std::string os, AppLogTiming timing = {});

}  // namespace vornu::app_log

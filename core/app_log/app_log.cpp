/*
 * Keeps log lines in a bounded queue and uploads them in batches, one batch out at a time. Pushed
 * lines join the back under the mutex; the upload task copies lines from the front, sends them and
 * settles the batch with the outcome. The lines stay queued until then, and the outcome decides
 * whether they leave and when the next attempt may start. Because taking a batch blocks further
 * ones, each batch has to be settled before another can go out. Lines still queued at exit are
 * written to a file, which the next start reads back into the queue.
 */
#include "core/app_log/app_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/base/fs.hpp"
#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::app_log {
namespace {

using namespace std::chrono;

// Indexed by the numeric value of LineLevel in both directions, so the order must match the enum.
constexpr std::string_view level_words[] = {"debug", "info", "warn", "error"};
constexpr std::int64_t week_ms = 604'800'000;
constexpr std::int64_t min_t_ms = -62'167'219'200'000;   // 0000-01-01T00:00:00Z
constexpr std::int64_t max_t_ms = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z

std::int64_t now_ms(const Clock& c) { return duration_cast<milliseconds>(c.utc_now().time_since_epoch()).count(); }

std::optional<LineLevel> level_from_word(std::string_view w) {
  for (std::size_t i = 0; i < std::size(level_words); ++i)
    if (w == level_words[i]) return static_cast<LineLevel>(i);
  return std::nullopt;
}

}  // namespace
}  // namespace vornu::app_log

namespace vornu::json {

template <>
struct Decode<app_log::LineLevel> {
  static Result<void> read(const Value& v, app_log::LineLevel& out) {
    // A word, or an object whose only key is the word and whose value is null.
    const std::string* word = nullptr;
    if (v.is_string()) word = &v.as_string();
    else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null())
      word = &v.as_object()[0].key;
    if (!word) return std::unexpected(invalid_type(v, "a line level"));
    auto l = app_log::level_from_word(*word);
    if (!l) return std::unexpected(invalid_value(v, "one of debug, info, warn, error"));
    out = *l;
    return {};
  }
};

template <>
struct Decode<app_log::Line> {
  static Result<void> read(const Value& v, app_log::Line& out) {
    return Record("Line", {Positional::Exact, Duplicates::Fail})
        .required("t_ms", out.t_ms)
        .required("level", out.level)
        .required("msg", out.msg)
        .read(v);
  }
};

}  // namespace vornu::json

namespace vornu::app_log {

std::string_view line_level_word(LineLevel l) { return level_words[static_cast<std::size_t>(l)]; }

LineLevel line_level_of(log::Level l) {
  switch (l) {
    case log::Level::Error: return LineLevel::Error;
    case log::Level::Warn: return LineLevel::Warn;
    case log::Level::Info: return LineLevel::Info;
    default: return LineLevel::Debug;
  }
}

UploadOutcome upload_outcome(const std::expected<api::HttpResponse, api::ApiError>& result) {
  if (result) return UploadOutcome::Delivered;
  const auto& e = result.error();
  switch (e.kind) {
    case api::ApiError::Kind::NotSignedIn: return UploadOutcome::SignedOut;
    case api::ApiError::Kind::Network: return UploadOutcome::Transient;
    case api::ApiError::Kind::Quota: return UploadOutcome::Rejected;
    // A request that cannot be formed never goes out; it is dropped like a refused batch,
    // with the warning, rather than counted as delivered.
    case api::ApiError::Kind::UnexpectedResponse: return UploadOutcome::Rejected;
    case api::ApiError::Kind::Http: break;
  }
  // A 401 keeps the lines for a later sign-in, and 429 or 5xx keeps them for a retry with growing
  // waits. Other statuses, such as 400, give up the batch, which would otherwise stay at the front
  // and hold back the lines behind it.
  if (e.status == 401) return UploadOutcome::SignedOut;
  if (e.status == 429 || (e.status >= 500 && e.status <= 599)) return UploadOutcome::Transient;
  return UploadOutcome::Rejected;
}

// ---- Queue

AppLogQueue::AppLogQueue(std::optional<std::filesystem::path> pending_path, std::shared_ptr<const Clock> clock)
    : pending_path_(std::move(pending_path)), clock_(std::move(clock)) {}

// The time is read and the message cut before the lock is taken, which keeps the locked part
// short. Two threads can therefore queue lines slightly out of time order; seq still follows the
// queue order.
void AppLogQueue::push_line(log::Level level, std::string_view message) {
  Line line{now_ms(*clock_), line_level_of(level), std::string(text::utf8_cut(message, max_log_message_chars))};
  {
    std::lock_guard lock(mutex_);
    // The size has to be added before the next statement moves the line away.
    bytes_ += line.msg.size();
    lines_.push_back(QueuedLine{std::move(line), next_seq_++});
    // The newest line stays: it is at most max_log_message_chars long.
    while (lines_.size() > max_queued_lines || (bytes_ > max_queued_bytes && lines_.size() > 1)) {
      // The front line may belong to the batch now in flight. That is allowed, because settle
      // removes by seq and not by count.
      bytes_ -= lines_.front().line.msg.size();
      lines_.pop_front();
      ++dropped_;
    }
  }
  // Warnings and errors wake the upload task early; other levels wait for its next turn. The mutex
  // is already released here, so a woken task does not have to wait for this thread.
  if (level == log::Level::Warn || level == log::Level::Error) wake_.notify_one();
}

void AppLogQueue::restore_pending_lines() {
  if (!pending_path_) return;
  std::error_code ignored;
  // Larger than the queue ever writes: not read at all, and gone like an unreadable one.
  const auto size = std::filesystem::file_size(*pending_path_, ignored);
  if (!ignored && size > max_pending_file_bytes) {
    std::filesystem::remove(*pending_path_, ignored);
    return;
  }
  auto text = fs::read_file(*pending_path_);
  if (!text) return;
  // Removed before parsing, so that a text that does not parse is not met again at the next start.
  std::filesystem::remove(*pending_path_, ignored);
  auto lines = read_pending_lines(*text);
  text.reset();
  if (!lines) return;
  // The file holds the oldest lines first, so the surplus is skipped at the start: of 5,200 lines,
  // the first 200.
  std::size_t skip = lines->size() > max_queued_lines ? lines->size() - max_queued_lines : 0;
  std::int64_t oldest = now_ms(*clock_) - week_ms;
  std::lock_guard lock(mutex_);
  for (std::size_t i = skip; i < lines->size(); ++i) {
    auto& l = (*lines)[i];
    if (l.t_ms < oldest) continue;
    // The size is in bytes and the limit in characters. Bytes are never fewer than characters, so
    // this cheap test catches every message that is too long, and the cut itself does the exact
    // count.
    if (l.msg.size() > max_log_message_chars) l.msg = std::string(text::utf8_cut(l.msg, max_log_message_chars));
    bytes_ += l.msg.size();
    // The file carries no sequence numbers. Restored lines get fresh ones at the back, since
    // settle relies on seq rising from front to back.
    lines_.push_back(QueuedLine{std::move(l), next_seq_++});
  }
  // The newest lines are kept, as for the count.
  while (bytes_ > max_queued_bytes && !lines_.empty()) {
    // Lines removed here are not added to dropped_, so no drop notice reports them.
    bytes_ -= lines_.front().line.msg.size();
    lines_.pop_front();
  }
}

void AppLogQueue::save_pending_lines() {
  if (!pending_path_) return;
  // The exit goes on whatever happens here: a failure only costs the unsent lines.
  try {
    // Lines are copied under the lock and written after it is released, so threads that log do not
    // wait for the disk. A batch still in flight is saved too, as its lines have not left the
    // queue.
    std::vector<Line> copy;
    {
      std::lock_guard lock(mutex_);
      copy.reserve(lines_.size());
      for (const auto& q : lines_) copy.push_back(q.line);
    }
    std::error_code ignored;
    if (copy.empty()) {
      std::filesystem::remove(*pending_path_, ignored);
      return;
    }
    (void)fs::replace_file(*pending_path_, fs::json_tmp_path(*pending_path_), write_pending_lines(copy));
  } catch (const std::exception&) {
  }
}

std::optional<std::vector<QueuedLine>> AppLogQueue::take_batch() {
  std::lock_guard lock(mutex_);
  // The retry time is on the monotonic clock, so a change of the system time neither shortens nor
  // stretches the wait.
  if (in_flight_ || lines_.empty() || (retry_at_ && clock_->monotonic_now() < *retry_at_)) return std::nullopt;
  in_flight_ = true;
  std::vector<QueuedLine> batch;
  std::size_t n = std::min(lines_.size(), max_batch_lines);
  // The extra place is for the drop notice, which comes on top of the n queued lines.
  batch.reserve(n + 1);
  if (dropped_ != 0) {
    batch.push_back(QueuedLine{
        Line{now_ms(*clock_), LineLevel::Warn,
             fmt::format("app log: {} line(s) dropped, the upload queue was full", dropped_)},
        0});
    dropped_ = 0;
  }
  // Copied, not moved: the originals must survive a failed upload.
  std::copy_n(lines_.begin(), n, std::back_inserter(batch));
  return batch;
}

void AppLogQueue::settle(UploadOutcome outcome, std::uint64_t last_seq) {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  auto now = clock_->monotonic_now();
  auto remove_batch = [&] {
    while (!lines_.empty() && lines_.front().seq <= last_seq) {
      bytes_ -= lines_.front().line.msg.size();
      lines_.pop_front();
    }
  };
  switch (outcome) {
    case UploadOutcome::Delivered:
      remove_batch();
      backoff_ = nanoseconds(0);
      retry_at_.reset();
      break;
    case UploadOutcome::Rejected:
      remove_batch();
      backoff_ = nanoseconds(0);
      // The refused lines are gone, but the next batch still waits 30 seconds.
      retry_at_ = now + seconds(30);
      break;
    case UploadOutcome::SignedOut:
      // The lines stay queued and backoff_ is left as it was, so a sign-out does not lengthen
      // later waits.
      retry_at_ = now + seconds(30);
      break;
    case UploadOutcome::Transient:
      // Starting from zero, repeated failures wait 30, 60, 120, 240, 480 and then 600 seconds,
      // where it stays until a batch is delivered or rejected.
      backoff_ = std::clamp<nanoseconds>(backoff_ * 2, seconds(30), seconds(600));
      retry_at_ = now + backoff_;
      break;
  }
}

std::vector<Line> AppLogQueue::queued_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<Line> out;
  for (const auto& q : lines_) out.push_back(q.line);
  return out;
}

std::size_t AppLogQueue::queued_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::size_t AppLogQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::chrono::nanoseconds AppLogQueue::backoff() const {
  std::lock_guard lock(mutex_);
  return backoff_;
}

std::optional<MonoTime> AppLogQueue::retry_at() const {
  std::lock_guard lock(mutex_);
  return retry_at_;
}

// ---- Texts

std::string write_pending_lines(const std::vector<Line>& lines) {
  json::Array arr;
  arr.reserve(lines.size());
  for (const auto& l : lines)
    arr.push_back(json::Object{{"t_ms", json::Value(l.t_ms)},
                               {"level", std::string(line_level_word(l.level))},
                               {"msg", l.msg}});
  return json::write(json::Value(std::move(arr)), json::Layout::Compact);
}

json::Result<std::vector<Line>> read_pending_lines(std::string_view text) {
  return json::read_text<std::vector<Line>>(text);
}

std::string line_time_text(std::int64_t t_ms) {
  if (t_ms < min_t_ms || t_ms > max_t_ms) return "1970-01-01T00:00:00Z";
  // Milliseconds cover years 0000 to 9999, which nanosecond instants cannot.
  sys_time<milliseconds> tp{milliseconds(t_ms)};
  // Flooring rounds towards the past, so times before 1970 keep a positive time of day: -1 ms
  // gives 1969-12-31T23:59:59.999Z.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                         hms.minutes().count(), hms.seconds().count());
  if (auto ms = hms.subseconds().count(); ms != 0) {
    // Three padded digits keep the place value: 50 ms becomes "050", then ".05". The trimming loop
    // stops in time because a value other than zero has a digit other than '0'.
    auto frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

json::Value app_log_body(const std::vector<QueuedLine>& batch, std::string_view app, std::string_view version,
                         std::string_view os) {
  json::Array lines;
  lines.reserve(batch.size());
  for (const auto& q : batch)
    lines.push_back(json::Object{{"level", std::string(line_level_word(q.line.level))},
                                 {"msg", std::string(text::utf8_cut(q.line.msg, max_log_message_chars))},
                                 {"t", line_time_text(q.line.t_ms)}});
  return json::Object{{"app", app}, {"appVersion", version}, {"lines", std::move(lines)}, {"os", os}};
}

boost::asio::awaitable<void> app_log_upload_task(std::shared_ptr<AppLogQueue> queue,
                                                 std::shared_ptr<api::ApiClient> client, std::string app,
                                                 std::string version, std::string os, AppLogTiming timing) {
  // Failures are values here; only a cancellation (the process ending) leaves the loop.
  for (;;) {
    // (The wait's answer is kept apart: g++ 12 mishandles a co_await in a condition.)
    const bool woken = co_await queue->wake().notified_within(timing.turn);
    // The pause lets the lines that follow a warning join the same batch. When the turn simply ran
    // out, there is no pause.
    if (woken) co_await rt::sleep_for(timing.after_wake);
    auto batch = queue->take_batch();
    // Going back to the wait keeps an empty queue or a pending retry time from turning this into a
    // busy loop.
    if (!batch) continue;
    auto body = app_log_body(*batch, app, version, os);
    std::vector<std::uint16_t> accepted{200, 202, 204};
    auto result = co_await client->api_send_json(api::ApiMethod::Post, "/api/app/logs", body, std::move(accepted));
    auto outcome = upload_outcome(result);
    // Called for every outcome, since only this clears the in-flight mark. The last entry is a
    // queued line even when a drop notice leads the batch, so its seq covers everything sent.
    queue->settle(outcome, batch->back().seq);
    // Logged here and not inside settle, which holds the mutex that push_line would need if the
    // logger hands this line to the queue.
    if (outcome == UploadOutcome::Rejected)
      log::warn("vornu_core::app_log", "app log batch rejected by the server, {} line(s) dropped", batch->size());
  }
}

}  // namespace vornu::app_log

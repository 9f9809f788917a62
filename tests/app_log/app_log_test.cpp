/*
 * Exercises the path of a log line from the file logger into a bounded queue, out in batches to
 * the server, and through a pending file across a restart. A batch taken from the queue stays
 * there until settle reports its outcome, which removes the lines or holds them for a retry. The
 * queue tests step a manual clock to reach retry times exactly. The upload task tests run on real
 * threads with a scripted transport, so they wait in real time and poll for results. The remaining
 * tests pin down the request body, the pending file's format and the size limits that tie queue
 * and file together.
 */
#include "core/app_log/app_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api/fake_transport.hpp"
#include "app/shell/logging/file_logger.hpp"
#include "core/runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace vornu::app_log {
namespace {

using namespace std::chrono;

// Time moves only through advance, which shifts wall and monotonic time by the same amount. The
// fields are atomic because the upload task can read them from runtime threads while a test thread
// holds the clock.
class ManualClock final : public Clock {
 public:
  UtcTime utc_now() const override { return utc.load(); }
  MonoTime monotonic_now() const override { return mono.load(); }
  // Each field is loaded and stored in separate steps, so only one thread may advance the clock at
  // a time.
  void advance(nanoseconds d) {
    utc = utc.load() + d;
    mono = mono.load() + d;
  }
  std::atomic<UtcTime> utc{UtcTime(sys_days{2026y / 12 / 15} + 21h)};
  std::atomic<MonoTime> mono{MonoTime(hours(1000))};
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The process id separates test processes running side by side, and the counter separates
    // folders within one process.
    path = std::filesystem::temp_directory_path() /
           ("vornu-app-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static inline int counter = 0;
};

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps line ends as written, so the tests can compare exact bytes and sizes.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AppLogQueue, BoundedWithDropNotice) {
  auto clock = std::make_shared<ManualClock>();
  AppLogQueue q(std::nullopt, clock);
  for (int i = 0; i < 5001; ++i) q.push_line(log::Level::Info, "line " + std::to_string(i));
  EXPECT_EQ(q.queued_lines().size(), 5000u);
  EXPECT_EQ(q.queued_lines().front().msg, "line 1");
  auto batch = q.take_batch();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 201u);
  // The notice carries sequence number 0 and is not one of the queued lines, so settling the batch
  // does not count it among those removed.
  EXPECT_EQ((*batch)[0].seq, 0u);
  EXPECT_EQ((*batch)[0].line.level, LineLevel::Warn);
  EXPECT_EQ((*batch)[0].line.msg, "app log: 1 line(s) dropped, the upload queue was full");
  EXPECT_EQ((*batch)[1].line.msg, "line 1");
  EXPECT_FALSE(q.take_batch());  // one in flight at a time
  q.settle(UploadOutcome::Delivered, batch->back().seq);
  q.push_line(log::Level::Info, "during");
  EXPECT_EQ(q.queued_lines().size(), 4801u);
  batch = q.take_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 200u);  // no notice now
  EXPECT_EQ(batch->front().line.msg, "line 201");
}

// Walks one queue of 450 lines through the four outcomes. The clock is advanced by exactly the
// hold time before each step, since take_batch yields nothing before retry_at.
TEST(AppLogQueue, OutcomesBackOffAndHold) {
  auto clock = std::make_shared<ManualClock>();
  AppLogQueue q(std::nullopt, clock);
  for (int i = 0; i < 450; ++i) q.push_line(log::Level::Info, "x");
  // Takes a batch and settles it at once, so no batch is left in flight to block the next step.
  auto step = [&](UploadOutcome o) {
    auto b = q.take_batch();
    EXPECT_TRUE(b);
    if (b) q.settle(o, b->back().seq);
  };
  step(UploadOutcome::Transient);
  EXPECT_EQ(q.backoff(), seconds(30));
  EXPECT_EQ(q.queued_lines().size(), 450u);
  EXPECT_FALSE(q.take_batch());
  // The wait doubles with each transient failure, from 30 seconds up to a ceiling of 600, where it
  // stays.
  seconds expected[] = {seconds(60), seconds(120), seconds(240), seconds(480), seconds(600), seconds(600)};
  for (auto e : expected) {
    clock->advance(q.backoff());
    step(UploadOutcome::Transient);
    EXPECT_EQ(q.backoff(), e);
    EXPECT_EQ(q.retry_at(), clock->monotonic_now() + e);
  }
  clock->advance(seconds(600));
  // Being signed out keeps the lines and sets a fixed 30-second hold, without touching the backoff
  // that earlier failures built up.
  step(UploadOutcome::SignedOut);
  EXPECT_EQ(q.backoff(), seconds(600));  // unchanged
  EXPECT_EQ(q.retry_at(), clock->monotonic_now() + seconds(30));
  clock->advance(seconds(30));
  // A rejected batch is dropped, 450 - 200 = 250, and the backoff is cleared. The queue still
  // holds for 30 seconds, so a refusing server is not sent the next batch at once.
  step(UploadOutcome::Rejected);
  EXPECT_EQ(q.queued_lines().size(), 250u);
  EXPECT_EQ(q.backoff(), seconds(0));
  EXPECT_FALSE(q.take_batch());
  clock->advance(seconds(30));
  // Delivery sets no hold, so the remaining 250 lines leave as 200 and then 50 without moving the
  // clock.
  step(UploadOutcome::Delivered);
  step(UploadOutcome::Delivered);
  EXPECT_TRUE(q.queued_lines().empty());
  EXPECT_FALSE(q.retry_at());
  EXPECT_FALSE(q.take_batch());
}

TEST(AppLogOutcome, FromResults) {
  using api::ApiError;
  // Rejected means sending the same batch again would not help, so its lines are dropped;
  // SignedOut and Transient keep them. Note the neighbours: 408 is rejected while 429 is
  // transient, and a success code such as 201 that arrives as an error is rejected too.
  struct Case {
    std::expected<api::HttpResponse, ApiError> r;
    UploadOutcome o;
  } cases[] = {
      {api::HttpResponse{204, {}, ""}, UploadOutcome::Delivered},
      {std::unexpected(ApiError::http(404, "")), UploadOutcome::Rejected},
      {std::unexpected(ApiError::http(408, "")), UploadOutcome::Rejected},
      {std::unexpected(ApiError::http(201, "")), UploadOutcome::Rejected},
      {std::unexpected(ApiError::quota("q")), UploadOutcome::Rejected},
      {std::unexpected(ApiError::unexpected("bad path: x")), UploadOutcome::Rejected},
      {std::unexpected(ApiError::http(401, "")), UploadOutcome::SignedOut},
      {std::unexpected(ApiError::not_signed_in()), UploadOutcome::SignedOut},
      {std::unexpected(ApiError::http(503, "")), UploadOutcome::Transient},
      {std::unexpected(ApiError::http(429, "")), UploadOutcome::Transient},
      {std::unexpected(ApiError::network("x")), UploadOutcome::Transient},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_outcome(c.r), c.o);
}

// Times are milliseconds since 1970, and trailing zeros of the fraction are trimmed, so 1500 ends
// in "01.5Z". Only years 0000 to 9999 can be written in four digits; one millisecond outside
// either end falls back to the epoch.
TEST(AppLogBody, LinesAndTimes) {
  EXPECT_EQ(line_time_text(1500), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(line_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(line_time_text(-62'167'219'200'001), "1970-01-01T00:00:00Z");
  EXPECT_EQ(line_time_text(-62'167'219'200'000), "0000-01-01T00:00:00Z");
  EXPECT_EQ(line_time_text(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(line_time_text(253'402'300'800'000), "1970-01-01T00:00:00Z");
  std::string long_msg;
  // Each character takes two bytes, so the limit of 2,000 characters falls at byte 4,000 and a
  // count of bytes would give a different result.
  for (int i = 0; i < 2500; ++i) long_msg += "\xC3\xA9";
  std::vector<QueuedLine> batch{{Line{1500, LineLevel::Error, "boom \"x\""}, 1}, {Line{1, LineLevel::Debug, long_msg}, 2}};
  auto text = api::compact_json(app_log_body(batch, "windows", "0.4.8", "windows 10.0.26100"));
  EXPECT_TRUE(text.starts_with(R"({"app":"windows","appVersion":"0.4.8","lines":[{"level":"error","msg":"boom \"x\"","t":"1970-01-01T00:00:01.5Z"},{"level":"debug","msg":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(","t":"1970-01-01T00:00:00.001Z"}],"os":"windows 10.0.26100"})"));
  // The closing quote right after 4,000 bytes shows that the message ends there; the next check
  // looks for one character more and must not find it.
  EXPECT_NE(text.find(long_msg.substr(0, 4000) + "\""), std::string::npos);
  EXPECT_EQ(text.find(long_msg.substr(0, 4002)), std::string::npos);
}

TEST(PendingLines, ReaderAcceptsAndRefuses) {
  // Covers the accepted variety: objects with keys in any order and unknown keys ignored,
  // three-element arrays, a level given as a string or as a single-key object holding null, and
  // the largest 64-bit time.
  auto r = read_pending_lines(
      R"( [ {"msg":"a","level":"info","t_ms":-5,"x":[1]}, [7,{"warn":null},"b"] ,{"t_ms":9223372036854775807,"level":"error","msg":""}] )");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Line>{{-5, LineLevel::Info, "a"}, {7, LineLevel::Warn, "b"},
                                   {9223372036854775807, LineLevel::Error, ""}}));
  // One flaw anywhere refuses the whole text: a missing or repeated field, a wrong element count,
  // a fractional or overflowing time, an unknown or wrongly cased level, or anything after the
  // array.
  for (auto bad : {R"({"t_ms":1,"level":"info","msg":"a"})", R"([{"t_ms":1,"level":"info"}])",
                   R"([{"t_ms":1,"t_ms":1,"level":"info","msg":"a"}])", R"([[1,"info"]])", R"([[1,"info","a",4]])",
                   R"([{"t_ms":1.5,"level":"info","msg":"a"}])", R"([{"t_ms":9223372036854775808,"level":"info","msg":"a"}])",
                   R"([{"t_ms":1,"level":"trace","msg":"a"}])", R"([{"t_ms":1,"level":"Info","msg":"a"}])",
                   R"([{"t_ms":1,"level":{"info":1},"msg":"a"}])", R"([{"t_ms":1,"level":"info","msg":5}])", "[] x", ""})
    EXPECT_FALSE(read_pending_lines(bad)) << bad;
  EXPECT_EQ(write_pending_lines({{-5, LineLevel::Info, "a\nb"}}), R"([{"t_ms":-5,"level":"info","msg":"a\nb"}])");
}

// A line holding bytes that are not UTF-8 must not cost every other unsent line at the next start.
TEST(PendingLines, ALineThatIsNotUtf8IsMendedNotLost) {
  // Each stray byte becomes U+FFFD, the three bytes EF BF BD, and the "t" between the two
  // survives.
  auto back = read_pending_lines(write_pending_lines({{1, LineLevel::Warn, "path C:\\\xE9t\xE9"}, {2, LineLevel::Info, "ok"}}));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, (std::vector<Line>{{1, LineLevel::Warn, "path C:\\\xEF\xBF\xBDt\xEF\xBF\xBD"}, {2, LineLevel::Info, "ok"}}));
}

TEST(PendingLines, SavedAndRestoredAcrossARestart) {
  TempDir dir;
  auto path = dir.path / "pending-upload.json";
  auto clock = std::make_shared<ManualClock>();
  {
    AppLogQueue q(path, clock);
    q.push_line(log::Level::Warn, "first");
    q.push_line(log::Level::Info, "second");
    auto batch = q.take_batch();  // a batch in flight at exit is saved too
    ASSERT_TRUE(batch);
    q.save_pending_lines();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "pending-upload.json.tmp"));
  auto saved = read_file(path);
  auto now = std::chrono::duration_cast<milliseconds>(clock->utc_now().time_since_epoch()).count();
  // The manual clock stands still, so both lines share one time, which is why {0} appears twice.
  // The doubled braces are literal ones to the formatter.
  EXPECT_EQ(saved, fmt::format(R"([{{"t_ms":{0},"level":"warn","msg":"first"}},{{"t_ms":{0},"level":"info","msg":"second"}}])", now));

  // Old lines and lines beyond the last 5,000 are not restored; the file is gone afterwards.
  std::vector<Line> lines;
  lines.push_back({now - 8 * 86'400'000LL, LineLevel::Info, "eight days"});
  // 604,800,000 ms is seven days, so these lines lie at that age or one millisecond under it. The
  // last 5,000 of the list are "1001" to "5999", which is 4,999 lines, plus "future".
  for (int i = 0; i < 6000; ++i) lines.push_back({now - 604'800'000 + (i == 1000 ? 0 : 1), LineLevel::Info, std::to_string(i)});
  lines.push_back({now + 60'000, LineLevel::Info, "future"});
  std::ofstream(path) << write_pending_lines(lines);
  AppLogQueue q(path, clock);
  q.restore_pending_lines();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto restored = q.queued_lines();
  ASSERT_EQ(restored.size(), 5000u);
  EXPECT_EQ(restored.front().msg, "1001");
  EXPECT_EQ(restored.back().msg, "future");
  // Lines logged after the restore queue up behind the restored ones, so the older ones go out
  // first.
  q.push_line(log::Level::Info, "own");
  EXPECT_EQ(q.queued_lines().back().msg, "own");

  // Unreadable: nothing restored, file removed. Empty queue at exit removes a stale file.
  std::ofstream(path) << "{}";
  AppLogQueue q2(path, clock);
  q2.restore_pending_lines();
  EXPECT_TRUE(q2.queued_lines().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ofstream(path) << "[]";
  // With nothing to save, the file is deleted, so the next start cannot restore lines left from an
  // earlier run.
  q2.save_pending_lines();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The upload task on the shared runtime over a scripted transport, with short turns.
struct TaskFixture {
  // The task starts in the constructor body, after all the members below have been initialised,
  // because start uses the queue, transport and runtime.
  explicit TaskFixture(std::string base = "https://app.vornu.example",
                       AppLogTiming timing = AppLogTiming{milliseconds(400), milliseconds(20)})
      : base_url(std::move(base)), timing(timing) {
    start();
  }
  std::string base_url;
  AppLogTiming timing;
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  // The task tests never advance this clock, so once the queue sets a retry time it stays ahead
  // for the rest of the test.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AppLogQueue> queue = std::make_shared<AppLogQueue>(std::nullopt, clock);
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  std::shared_ptr<api::ApiClient> client;
  rt::TaskHandle task;
  void start() {
    auto creds = std::make_shared<api::CredentialSource>(nullptr, "vk_key");
    client = std::make_shared<api::ApiClient>(api::default_client_config(base_url, "windows 10", ""),
                                              transport, creds);
    task = runtime.spawn("app-log-upload", app_log_upload_task(queue, client, "windows", "0.4.8", "windows 10",
                                                               timing));
  }
  // The task shares the queue, client and transport, so it is cancelled and given up to five
  // seconds to finish before the members are torn down.
  ~TaskFixture() {
    task.cancel();
    task.wait_blocking(seconds(5));
  }
  void run_for(milliseconds d) { std::this_thread::sleep_for(d); }
  // Waits (bounded) until the transport has seen `n` requests.
  bool wait_requests(std::size_t n, milliseconds limit = milliseconds(5000)) {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
      if (transport->count() >= n) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Counts once more after the deadline, in case the request arrived during the last sleep.
    return transport->count() >= n;
  }
};

// The 450 info lines and the warning make 451, sent as batches of 200, 200 and 51, hence three
// requests. The count is checked again after a short pause to show that no empty batch follows.
TEST(AppLogUploadTask, WarnWakesEarlyAndBatchesGoOut) {
  testing::LogCapture logs;
  // A long turn, so that a loaded machine cannot pass the warning's early wake for the turn.
  TaskFixture f("https://app.vornu.example", AppLogTiming{seconds(4), milliseconds(20)});
  for (int i = 0; i < 450; ++i) f.queue->push_line(log::Level::Info, "i");
  f.run_for(milliseconds(150));
  EXPECT_EQ(f.transport->count(), 0u);  // info waits for the turn
  f.queue->push_line(log::Level::Warn, "w");
  ASSERT_TRUE(f.wait_requests(1, milliseconds(2500)));  // well before the next turn
  auto req = f.transport->request(0);
  EXPECT_EQ(req.method, api::ApiMethod::Post);
  EXPECT_EQ(req.url, "https://app.vornu.example/api/app/logs");
  auto body = json::parse(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find_first("lines")->as_array().size(), 200u);
  EXPECT_TRUE(f.wait_requests(3, milliseconds(10000)));  // the rest may wait for the turn
  f.run_for(milliseconds(50));
  EXPECT_EQ(f.transport->count(), 3u);
  EXPECT_TRUE(f.queue->queued_lines().empty());
  EXPECT_FALSE(logs.contains("rejected"));
}

TEST(AppLogUploadTask, RejectedBatchIsDroppedWithTheWarningTransientKept) {
  {
    testing::LogCapture logs;
    TaskFixture f;
    f.transport->push(404, "{}");
    f.queue->push_line(log::Level::Error, "e");
    ASSERT_TRUE(f.wait_requests(1));
    // The transport counts a request before its answer has been settled, so the test polls for the
    // warning for about three seconds at most.
    for (int i = 0; i < 300 && !logs.contains("rejected"); ++i) f.run_for(milliseconds(10));
    EXPECT_TRUE(logs.contains("app log batch rejected by the server, 1 line(s) dropped", "vornu_core::app_log"));
    // The warning itself wakes the task, which finds the retry time ahead.
    f.queue->push_line(log::Level::Warn, "again");
    f.run_for(milliseconds(200));
    EXPECT_EQ(f.transport->count(), 1u);
  }
  {
    // A batch whose request cannot even be formed is not counted as delivered in silence.
    testing::LogCapture logs;
    // The request never reaches the transport, so wait_requests would just time out; the warning
    // in the log is the sign to wait for.
    TaskFixture f("not a url");
    f.queue->push_line(log::Level::Error, "e");
    for (int i = 0; i < 300 && !logs.contains("rejected"); ++i) f.run_for(milliseconds(10));
    EXPECT_EQ(f.transport->count(), 0u);
    EXPECT_TRUE(f.queue->queued_lines().empty());
    EXPECT_TRUE(logs.contains("app log batch rejected by the server, 1 line(s) dropped", "vornu_core::app_log"));
  }
  {
    testing::LogCapture logs;
    TaskFixture f;
    f.transport->push(503);
    f.queue->push_line(log::Level::Error, "e");
    ASSERT_TRUE(f.wait_requests(1));
    // A backoff above zero shows that the 503 has been settled; checking the queue earlier would
    // prove nothing, as a batch in flight is still listed there.
    for (int i = 0; i < 300 && f.queue->backoff() == seconds(0); ++i) f.run_for(milliseconds(10));
    EXPECT_EQ(f.queue->queued_lines().size(), 1u);
    EXPECT_EQ(f.queue->backoff(), seconds(30));
    EXPECT_FALSE(logs.contains("rejected"));
  }
}

// A peer's megabyte-long text logged again and again: the file and the queue keep its first
// 2,000 characters, the queue holds at most its bytes' bound (dropping the oldest, counted), and
// the exit save writes a file that the next start reads back whole.
TEST(AppLogQueue, LongMessagesAreCutAndTheQueueAndItsFileAreBoundedByBytes) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto path = dir.path / "pending-upload.json";
  auto queue = std::make_shared<AppLogQueue>(path, clock);
  auto logger = FileLogger::open(dir.path, queue, clock);
  ASSERT_TRUE(logger);
  std::string huge;
  while (huge.size() < 1'000'000) huge += "日";
  std::string cut;
  // Builds the expected text by characters; each one is three bytes long, so the cut must fall on
  // a whole character.
  for (std::size_t i = 0; i < max_log_message_chars; ++i) cut += "日";
  for (int i = 0; i < 1000; ++i) (*logger)->log_write(log::Record{log::Level::Info, "vornu::background", huge});

  auto lines = queue->queued_lines();
  // Every kept message has the same size, so the byte limit admits this many whole lines and the
  // rest of the 1,000 are dropped.
  const std::size_t fit = max_queued_bytes / cut.size();
  ASSERT_EQ(lines.size(), fit);
  for (const auto& l : lines) ASSERT_EQ(l.msg, cut);
  EXPECT_LE(queue->queued_bytes(), max_queued_bytes);
  auto batch = queue->take_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[0].line.msg, fmt::format("app log: {} line(s) dropped, the upload queue was full", 1000 - fit));
  auto app_log = read_file(dir.path / "app.log");
  EXPECT_EQ(app_log.substr(app_log.size() - cut.size() - 1), cut + "\n");
  EXPECT_LE(app_log.size(), 5'242'880u);

  // The batch taken above is still in flight, so its lines are saved as well, and the restored
  // queue equals the earlier snapshot. The drop notice is not among them.
  queue->save_pending_lines();
  EXPECT_LE(std::filesystem::file_size(path), max_pending_file_bytes);
  AppLogQueue next(path, clock);
  next.restore_pending_lines();
  EXPECT_EQ(next.queued_lines(), lines);
}

// What the exit writes stays under the read bound even when every character needs a JSON escape;
// a larger file (an older build's) is removed at start, unread.
TEST(PendingLines, TheFileIsBoundedByBytes) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto path = dir.path / "pending-upload.json";
  AppLogQueue q(path, clock);
  for (int i = 0; i < 6000; ++i) q.push_line(log::Level::Info, std::string(max_log_message_chars, '\x01'));
  EXPECT_LE(q.queued_bytes(), max_queued_bytes);
  q.save_pending_lines();
  const auto written = std::filesystem::file_size(path);
  EXPECT_GT(written, 5 * max_queued_bytes);
  EXPECT_LE(written, max_pending_file_bytes);
  AppLogQueue back(path, clock);
  back.restore_pending_lines();
  // Equal counts show that the largest file the queue can write in this way is still accepted in
  // full.
  EXPECT_EQ(back.queued_count(), q.queued_count());

  auto now = std::chrono::duration_cast<milliseconds>(clock->utc_now().time_since_epoch()).count();
  // The message texts alone add up to more than the limit, whatever the JSON around them adds.
  std::vector<Line> many(max_pending_file_bytes / 1000 + 1, Line{now, LineLevel::Info, std::string(1000, 'x')});
  std::ofstream(path) << write_pending_lines(many);
  // Makes sure the file really is over the limit; otherwise the refusal below would not be tested.
  ASSERT_GT(std::filesystem::file_size(path), max_pending_file_bytes);
  AppLogQueue refused(path, clock);
  refused.restore_pending_lines();
  EXPECT_TRUE(refused.queued_lines().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The logger decides what reaches the queue: the debug record is left out, and the line break
// becomes a blank so that one record stays one line.
TEST(AppLogQueue, FileLoggerPushesEveryKeptLine) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto queue = std::make_shared<AppLogQueue>(std::nullopt, clock);
  auto logger = FileLogger::open(dir.path, queue, clock);
  ASSERT_TRUE(logger);
  (*logger)->log_write(log::Record{log::Level::Warn, "vornu::prefs", "two\nlines"});
  (*logger)->log_write(log::Record{log::Level::Debug, "vornu::prefs", "not kept"});
  auto lines = queue->queued_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LineLevel::Warn);
  EXPECT_EQ(lines[0].msg, "two lines");
}

}  // namespace
}  // namespace vornu::app_log

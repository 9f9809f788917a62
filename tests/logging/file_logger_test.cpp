/*
 * Checks a log file that rotates by size, from the format of one line up to several threads
 * writing at once. A record passes a filter by level and target, its message is cleaned and cut,
 * and the stamped line goes to app.log while the bare message goes to the sink. Once a line would
 * pass the size limit, app.log moves to app.log.1 and that one to app.log.2. The fixture gives
 * each test its own temporary folder and a fixed clock, so files can be compared byte for byte.
 * The installed logger is global, so it is reset before and after each test.
 */
#include "app/shell/logging/file_logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace vornu {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Returns the same wall time on each call, which makes the stamp of each line, and with it the
// line length, known in advance.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime t) : t_(t) {}
  UtcTime utc_now() const override { return t_; }
  MonoTime monotonic_now() const override { return MonoTime{}; }

 private:
  UtcTime t_;
};

struct QueuedLine {
  log::Level level;
  std::string message;
  bool operator==(const QueuedLine&) const = default;
};

// Stands in for the queue and keeps what it is given, in order of arrival. Both methods take the
// mutex because several threads push at once in one of the tests.
class RecordingSink final : public LogLineSink {
 public:
  void push_line(log::Level level, std::string_view message) override {
    std::lock_guard lock(mutex);
    // The message is copied because a string_view does not own its characters, and the lines are
    // looked at long after this call.
    lines.push_back({level, std::string(message)});
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex;
  // the stored lines stay, and a second call gives them again.
  std::vector<QueuedLine> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<QueuedLine> lines;
};

// 2026-12-15T20:56:30.123Z
const UtcTime fixed_time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 20h + 56min + 30s + 123ms;
// The text form of fixed_time; the two have to change together. Its 24 characters are part of the
// line lengths that the rotation tests count on.
constexpr std::string_view stamp = "2026-12-15T20:56:30.123Z";

// Reads in binary mode, so line ends are compared as written. A file that is missing gives an
// empty string just like an empty one, so tests that need to know the difference ask exists.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held before. It does not create folders, so callers make them first.
void spit(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the six X characters, so it needs a buffer that can be
    // changed, not a constant string.
    std::string tmpl = (stdfs::temp_directory_path() / "vornu-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // Just a path at this point: opening a logger creates the folder, and tests that want an older
    // file in it create it themselves.
    logs = root / "logs";
    // The installed logger belongs to the whole process and a second installation is refused, so
    // one left by an earlier test would make the next install fail.
    log::uninstall();
  }
  void TearDown() override {
    log::uninstall();
    std::error_code ec;
    // The error_code overload reports a failure without throwing, so clean-up cannot end the test
    // with an exception.
    stdfs::remove_all(root, ec);
  }

  // A failed open is recorded as a test failure and gives null. The limit is in bytes; small
  // values let a few lines cause a rotation.
  std::shared_ptr<FileLogger> open_logger(std::uint64_t limit = default_log_limit) {
    auto logger = FileLogger::open(logs, sink, std::make_shared<FixedClock>(fixed_time), limit);
    EXPECT_TRUE(logger) << (logger ? "" : logger.error().message());
    return logger ? *logger : nullptr;
  }

  // An 8-character message gives a 40-byte line with its line feed.
  static std::string line_of(std::string_view message) {
    // INFO is padded to the five letters of ERROR. A full line is 24 for the stamp, 1 blank, 5 for
    // the level, 1 blank, the message and 1 line feed: 32 plus the message length.
    return fmt::format("{} INFO  {}\n", stamp, message);
  }
  // Calls the logger directly, so these tests need no installed logger and do not depend on the
  // global level. The target starts with vornu, which lets Info through the filter.
  static void write(FileLogger& logger, std::string_view message) {
    logger.log_write(log::Record{log::Level::Info, "vornu::test", message});
  }

  stdfs::path root, logs;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST(LogLine, FormatsTimeLevelAndMessage) {
  EXPECT_EQ(format_log_line(fixed_time, log::Level::Info, "hello"), "2026-12-15T20:56:30.123Z INFO  hello");
  EXPECT_EQ(format_log_line(fixed_time, log::Level::Warn, "w"), "2026-12-15T20:56:30.123Z WARN  w");
  EXPECT_EQ(format_log_line(fixed_time, log::Level::Error, "e"), "2026-12-15T20:56:30.123Z ERROR e");
  // Whole seconds still carry three digits of milliseconds.
  auto midnight = UtcTime{std::chrono::sys_days{std::chrono::year{2027} / 1 / 2}};
  EXPECT_EQ(format_log_line(midnight, log::Level::Info, "m"), "2027-01-02T00:00:00.000Z INFO  m");
  // A carriage return and a line feed each become one blank; the line stays one line.
  EXPECT_EQ(format_log_line(fixed_time, log::Level::Info, "one\r\ntwo\nthree\rfour"),
            "2026-12-15T20:56:30.123Z INFO  one  two three four");
}

// One log line is one line, whatever the message holds: nothing in it ends a line for any
// reader of the file or steers a terminal that shows it.
TEST(LogLine, ControlCharactersAndSeparatorsBecomeOneBlankEach) {
  struct Case {
    const char* what;
    std::string message;
    std::string kept;
  };
  // What counts is characters, not bytes: NEL is two bytes in UTF-8 but leaves one blank, and
  // carriage return with line feed leaves two. Some literals are split because a following b or 3
  // would be read as part of the hex escape.
  const Case cases[] = {
      {"line feed", "a\nb", "a b"},
      {"carriage return and line feed", "a\r\nb", "a  b"},
      {"NUL", std::string("a\0b", 3), "a b"},
      {"tab", "a\tb", "a b"},
      {"vertical tab and form feed", "a\v\fb", "a  b"},
      {"escape", "a\x1b[31mred", "a [31mred"},
      {"unit separator", "a\x1f" "b", "a b"},
      {"delete", "a\x7f" "b", "a b"},
      {"next line (NEL)", "a\xC2\x85" "b", "a b"},
      {"C1 control sequence introducer", "a\xC2\x9B" "31mb", "a 31mb"},
      {"the last C1 character", "a\xC2\x9F" "b", "a b"},
      {"line separator", "a\xE2\x80\xA8" "b", "a b"},
      {"paragraph separator", "a\xE2\x80\xA9" "b", "a b"},
      {"a lone C1 byte, not UTF-8", "a\x85" "b", "a\xEF\xBF\xBD" "b"},
      {"no-break space stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"other text stays", "録音 ä €", "録音 ä €"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_message_text(c.message), c.kept) << c.what;
    // The whole line is checked as well, to show that formatting applies the same cleaning by
    // itself.
    EXPECT_EQ(format_log_line(fixed_time, log::Level::Info, c.message), "2026-12-15T20:56:30.123Z INFO  " + c.kept)
        << c.what;
  }
}

// A message is cut to its first 2,000 characters before the file or the queue sees it.
TEST(LogLine, LongMessagesAreCutTo2000Characters) {
  std::string long_message;
  // Each 日 takes three bytes, so the input has 900,000 bytes and the kept part 6,000; a cut by
  // bytes would give a different result.
  for (int i = 0; i < 300'000; ++i) long_message += "日";
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "日";
  EXPECT_EQ(log_message_text(long_message), want);
  EXPECT_EQ(log_message_text(std::string(2000, 'a')), std::string(2000, 'a'));
  // Each blank stands for one character.
  EXPECT_EQ(log_message_text(std::string(2500, '\n')), std::string(2000, ' '));
}

TEST(LogFilter, OwnTargetsFromInfoOthersFromWarn) {
  struct Case {
    log::Level level;
    std::string_view target;
    bool passes;
  };
  // The target matters at Info alone: warnings and errors pass from anywhere, Debug and Trace from
  // nowhere. The comparison with vornu heeds case and needs all five letters, so both Vornu and
  // vorn count as foreign.
  const Case cases[] = {
      {log::Level::Info, "vornu_core::recorder", true},
      {log::Level::Info, "vornu_capture::windows::mic_meter", true},
      {log::Level::Info, "vornu::prefs", true},
      {log::Level::Info, "vornu", true},
      {log::Level::Info, "vornucopia", true},  // the first five characters decide
      {log::Level::Error, "vornu::prefs", true},
      {log::Level::Info, "vorn", false},
      {log::Level::Info, "", false},
      {log::Level::Info, "Vornu::prefs", false},
      {log::Level::Info, "hyper::client", false},
      {log::Level::Warn, "hyper::client", true},
      {log::Level::Error, "tungstenite", true},
      {log::Level::Debug, "vornu::prefs", false},
      {log::Level::Trace, "vornu::prefs", false},
      {log::Level::Debug, "hyper", false},
      {log::Level::Trace, "hyper", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_filter_passes(c.level, c.target), c.passes)
        << log::level_name(c.level) << " " << c.target;
  }
}

TEST_F(FileLoggerTest, InstalledLoggerWritesKeptLinesAndQueuesThem) {
  auto logger = install_file_logger(logs, sink, std::make_shared<FixedClock>(fixed_time));
  ASSERT_TRUE(logger);
  EXPECT_EQ(log::installed(), logger);
  EXPECT_EQ(log::max_level(), log::Level::Info);

  log::info("vornu_core::recorder", "session {} started", "abc");
  log::info("hyper::client", "foreign info is dropped");
  log::warn("hyper::client", "foreign warn\r\nkept");
  log::debug("vornu::prefs", "debug never passes");
  log::error("vornu::lifecycle", "bad");
  // Called on the logger itself, not through the global functions, so the filter inside the logger
  // has to refuse the line without help from the global level.
  logger->log_write(log::Record{log::Level::Trace, "vornu", "trace never passes"});
  log::flush();

  EXPECT_EQ(slurp(logs / "app.log"), fmt::format("{0} INFO  session abc started\n"
                                                 "{0} WARN  foreign warn  kept\n"
                                                 "{0} ERROR bad\n",
                                                 stamp));
  // The sink gets the cleaned message without stamp, level text or line feed; the level travels
  // beside it. Refused lines reach neither the file nor the sink.
  EXPECT_EQ(sink->taken(), (std::vector<QueuedLine>{{log::Level::Info, "session abc started"},
                                                    {log::Level::Warn, "foreign warn  kept"},
                                                    {log::Level::Error, "bad"}}));
}

TEST_F(FileLoggerTest, ASecondInstallationIsRefusedAndTheFirstLoggerStays) {
  auto first = install_file_logger(logs, sink, std::make_shared<FixedClock>(fixed_time));
  ASSERT_TRUE(first);
  const auto other = root / "other-logs";
  auto second = install_file_logger(other, nullptr, std::make_shared<FixedClock>(fixed_time));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(log::installed(), first);
  // Opening and installing are separate steps: a logger can be opened while another is installed,
  // but it gets no global lines until it is installed itself.
  auto another = FileLogger::open(other, nullptr, std::make_shared<FixedClock>(fixed_time));
  ASSERT_TRUE(another);
  EXPECT_FALSE(log::install(*another, log::Level::Trace));
  EXPECT_EQ(log::installed(), first);
  EXPECT_EQ(log::max_level(), log::Level::Info);  // the level stays the first one's too
  log::info("vornu", "still here");
  EXPECT_EQ(slurp(logs / "app.log"), line_of("still here"));
  // Nothing sent through the global functions may have reached the other folder.
  EXPECT_EQ(slurp(other / "app.log"), "");

  log::uninstall();  // the tests' reset: a new logger may come in
  EXPECT_EQ(log::installed(), nullptr);
  EXPECT_TRUE(log::install(*another, log::Level::Info));
  EXPECT_EQ(log::installed(), *another);
}

TEST_F(FileLoggerTest, AppendsToTheFileOfAnEarlierRun) {
  stdfs::create_directories(logs);
  spit(logs / "app.log", "earlier\n");
  auto logger = open_logger();
  write(*logger, "now");
  // Opening keeps the old content and the new line goes after it.
  EXPECT_EQ(slurp(logs / "app.log"), "earlier\n" + line_of("now"));
}

TEST_F(FileLoggerTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  struct Case {
    std::string third;
    bool rotates;
  };
  // Two 40-byte lines, then a third that brings the size exactly to the limit, or one past it.
  for (const Case& c : {Case{"33333333", false}, Case{"333333333", true}}) {
    SCOPED_TRACE(c.third);
    std::error_code ec;
    // Starts each case with no files; the 120 bytes left by the first case would otherwise make
    // the second one rotate at its first line.
    stdfs::remove_all(logs, ec);
    auto logger = open_logger(120);
    write(*logger, "11111111");
    write(*logger, "22222222");
    write(*logger, c.third);
    if (c.rotates) {
      EXPECT_EQ(slurp(rotated_log_path(logs / "app.log", 1)), line_of("11111111") + line_of("22222222"));
      EXPECT_EQ(slurp(logs / "app.log"), line_of(c.third));
    } else {
      EXPECT_FALSE(stdfs::exists(rotated_log_path(logs / "app.log", 1)));
      EXPECT_EQ(slurp(logs / "app.log").size(), 120u);
    }
  }
}

TEST_F(FileLoggerTest, KeepsTwoOlderFilesAcrossRotations) {
  // The first line fills the file to its limit, so each later line finds it full and causes one
  // rotation.
  auto logger = open_logger(40);  // one line per file
  const auto log_path = logs / "app.log";
  write(*logger, "line-001");
  write(*logger, "line-002");  // first rotation
  write(*logger, "line-003");  // second
  EXPECT_EQ(slurp(log_path), line_of("line-003"));
  EXPECT_EQ(slurp(rotated_log_path(log_path, 1)), line_of("line-002"));
  EXPECT_EQ(slurp(rotated_log_path(log_path, 2)), line_of("line-001"));
  write(*logger, "line-004");  // third: what was app.log two rotations ago is gone
  EXPECT_EQ(slurp(log_path), line_of("line-004"));
  EXPECT_EQ(slurp(rotated_log_path(log_path, 1)), line_of("line-003"));
  // line-002 has moved up one number with each rotation, and line-001, which held the last place,
  // is gone: the current file and two older ones are all that is kept.
  EXPECT_EQ(slurp(rotated_log_path(log_path, 2)), line_of("line-002"));
  EXPECT_FALSE(stdfs::exists(rotated_log_path(log_path, 3)));
  EXPECT_EQ(rotated_log_path(log_path, 2).filename(), "app.log.2");
}

TEST_F(FileLoggerTest, FileAlreadyPastTheLimitRotatesAtTheFirstLine) {
  stdfs::create_directories(logs);
  std::string old(200, 'x');
  spit(logs / "app.log", old);
  // The size found when the file is opened counts towards the limit: 200 bytes are already over
  // 120, so the first line goes into a fresh file and the old content moves away whole.
  auto logger = open_logger(120);
  write(*logger, "11111111");
  EXPECT_EQ(slurp(rotated_log_path(logs / "app.log", 1)), old);
  EXPECT_EQ(slurp(logs / "app.log"), line_of("11111111"));
}

TEST_F(FileLoggerTest, FailedRenameRetriesRotationOnlyAfterAnotherLimit) {
  auto logger = open_logger(120);
  const auto log_path = logs / "app.log";
  // Non-empty folders in the way make every rename of the rotation fail.
  for (int n : {1, 2}) {
    stdfs::create_directories(rotated_log_path(log_path, n));
    // The file inside keeps the folder from being empty, and a rename cannot replace a folder that
    // holds something.
    spit(rotated_log_path(log_path, n) / "keep", "x");
  }
  std::string expected;
  for (int i = 1; i <= 4; ++i) {  // the fourth line tries a rotation, which fails
    // Three lines make 120 bytes and the fourth would make 160, so it triggers the attempt. The
    // line is still added to the old file: a failed rotation costs no log line, the file just
    // grows past its limit.
    write(*logger, fmt::format("line-00{}", i));
    expected += line_of(fmt::format("line-00{}", i));
  }
  EXPECT_EQ(slurp(log_path), expected);
  for (int n : {1, 2}) stdfs::remove_all(rotated_log_path(log_path, n));

  // The obstacle is gone, but the next try waits until another limit has been written since
  // the failed one: lines 4 to 6 fit, line 7 rotates.
  for (int i = 5; i <= 6; ++i) {
    write(*logger, fmt::format("line-00{}", i));
    expected += line_of(fmt::format("line-00{}", i));
  }
  EXPECT_EQ(slurp(log_path), expected);
  EXPECT_FALSE(stdfs::exists(rotated_log_path(log_path, 1)));

  write(*logger, "line-007");
  EXPECT_EQ(slurp(rotated_log_path(log_path, 1)), expected);
  EXPECT_EQ(slurp(log_path), line_of("line-007"));
  // There was no app.log.1 to move up, since the folders in the way were removed, so this rotation
  // leaves the second place empty.
  EXPECT_FALSE(stdfs::exists(rotated_log_path(log_path, 2)));

  // Back to the plain limit after a rotation that worked.
  write(*logger, "line-008");
  write(*logger, "line-009");
  write(*logger, "line-010");
  // The file of six lines, 240 bytes, moves up unchanged although it is twice the limit.
  EXPECT_EQ(slurp(rotated_log_path(log_path, 2)), expected);
  EXPECT_EQ(slurp(rotated_log_path(log_path, 1)), line_of("line-007") + line_of("line-008") + line_of("line-009"));
  EXPECT_EQ(slurp(log_path), line_of("line-010"));
}

TEST_F(FileLoggerTest, LineThatCannotReachTheFileIsStillQueued) {
  // With a limit of 40 the second line already asks for a rotation, so it meets the missing folder
  // at once.
  auto logger = open_logger(40);
  write(*logger, "line-001");
  // The logs folder disappears: the rotation and the reopening fail.
  stdfs::rename(logs, root / "moved");
  // A plain file takes the name of the folder, so the logger cannot simply create the folder again
  // and carry on.
  spit(logs, "not a folder");
  write(*logger, "line-002");
  // Once the folder is back, the next line opens the file again.
  stdfs::remove(logs);
  stdfs::rename(root / "moved", logs);
  write(*logger, "line-003");
  // line-002 is missing from the file for good: it is not kept back and written later. The first
  // and third lines share app.log although 80 bytes are over the limit of 40.
  EXPECT_EQ(slurp(logs / "app.log"), line_of("line-001") + line_of("line-003"));
  EXPECT_EQ(sink->taken().size(), 3u);
  EXPECT_EQ(sink->taken()[1], (QueuedLine{log::Level::Info, "line-002"}));
}

TEST_F(FileLoggerTest, LinesFromManyThreadsNeverInterleave) {
  // 800 lines of 40 bytes are 32,000 bytes, so the file fills up several times. A message such as
  // t0-00000 has 8 characters, which keeps every line at 40 bytes.
  auto logger = open_logger(4000);  // rotations happen while the threads write
  std::vector<std::thread> threads;
  // The thread takes t by value because the loop changes it; the logger is taken by reference and
  // outlives the threads, which are joined below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) write(*logger, fmt::format("t{}-{:05}", t, i));
    });
  for (auto& th : threads) th.join();
  std::string all;
  // Three files of at most 4,000 bytes hold 300 lines at most, so older lines are gone by now. The
  // files therefore prove that lines are whole, and the sink proves that none of the 800 was lost
  // on the way to the queue.
  for (auto name : {"app.log.2", "app.log.1", "app.log"}) all += slurp(logs / name);
  // Every line whole: 40 bytes, the time, the level, one message.
  ASSERT_EQ(all.size() % 40, 0u);
  for (std::size_t pos = 0; pos < all.size(); pos += 40) {
    std::string_view line(all.data() + pos, 40);
    // line_of("") is 31 characters and a line feed; the 31 are stamp, level and blanks, so the
    // message starts at index 31 with its t.
    EXPECT_TRUE(line.starts_with(line_of("").substr(0, 31)) && line.ends_with("\n") && line[31] == 't') << line;
  }
  EXPECT_EQ(sink->taken().size(), 800u);
  EXPECT_LE(slurp(logs / "app.log").size(), 4000u);
}

TEST_F(FileLoggerTest, WithoutAQueueLinesOnlyGoToTheFile) {
  auto logger = FileLogger::open(logs, nullptr, std::make_shared<FixedClock>(fixed_time));
  ASSERT_TRUE(logger);
  // The first star opens the expected, the second the shared pointer inside it.
  write(**logger, "solo");
  EXPECT_EQ(slurp(logs / "app.log"), line_of("solo"));
}

TEST_F(FileLoggerTest, StartUpFailureInstallsNothingAndQueuesNothing) {
  stdfs::create_directories(root);
  spit(root / "blocker", "a file where a folder should be");
  // The path leads through a regular file, so the folder cannot be created.
  const auto bad = root / "blocker" / "logs";
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  // The last argument receives the message about the failure; a temporary file stands in for it,
  // so that the text can be read back.
  auto logger = install_file_logger(bad, sink, std::make_shared<FixedClock>(fixed_time), err);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(log::installed(), nullptr);

  // A C stream that was written to has to be repositioned before it is read, and the text starts
  // at the beginning.
  std::rewind(err);
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  // The message names the folder, not the log file. The reason comes from the same error code, so
  // the test does not depend on the wording of the platform.
  EXPECT_EQ(std::string(buf, n), fmt::format("cannot open log in {}: {}\n", bad.string(),
                                             std::make_error_code(std::errc::not_a_directory).message()));

  // With no logger installed, the global functions accept the call and drop the line; even an
  // error does not reach the sink.
  log::error("vornu::lifecycle", "nobody hears this");
  log::warn("hyper", "nor this");
  EXPECT_TRUE(sink->taken().empty());
}

}  // namespace
}  // namespace vornu

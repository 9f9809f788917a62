#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/run_sync.hpp"
#include "signin/run_task.hpp"
#include "app/strings/strings.hpp"
#include "core/background/resume.hpp"
#include "signin/test_clock.hpp"
#include "support/log_capture.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace vornu::background;
using namespace std::chrono_literals;

namespace {

std::string text_for(ResumeNotice n, std::size_t count, bool en) {
  const auto& t = strings::table(en);
  switch (n) {
    case ResumeNotice::Completed: return strings::with_count(t.uploads_completed, count);
    case ResumeNotice::Unsent: return strings::with_count(t.uploads_resumed, count);
    case ResumeNotice::Failed: return strings::with_count(t.uploads_failed, count);
  }
  return {};
}

struct Resume : ::testing::Test {
  vt::LogCapture logs;
  std::size_t stored = 0;
  RecoveryCounts result;
  bool signed_in = true;
  bool english = true;
  int recoveries = 0, sweeps = 0;
  std::vector<std::string> notices;

  std::shared_ptr<Resumption> deps() {
    auto d = std::make_shared<Resumption>();
    d->count_stored = [this] { return stored; };
    d->recover_sessions = [this]() -> rt::Task<RecoveryCounts> {
      ++recoveries;
      co_return result;
    };
    d->sweep_old_sessions = [this] { ++sweeps; };
    d->has_credential = [this]() -> rt::Task<bool> { co_return signed_in; };
    d->english = [this] { return english; };
    d->notice_text = text_for;
    d->show_notice = [this](const std::string& b) { notices.push_back(b); };
    return d;
  }
};

}  // namespace

TEST(SleepTest, OnlyAWallClockJumpCounts) {
  struct Case {
    rt::Duration wall, mono;
    bool slept;
  } cases[] = {
      {1200s, 2s, true},  {62s, 2s, true},   {11s, 11s, false}, {12s, 12s, false},
      {12s + 1ns, 12s, true}, {10500ms, 400ms, true}, {10s, 0s, false}, {0s, 2s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(slept(c.wall, c.mono), c.slept) << c.wall.count() << " " << c.mono.count();
}

TEST_F(Resume, OneResumptionLogsAndNotifiesOnlyWhatItDid) {
  auto d = deps();
  vt::run_task(resume_uploads_task(d, "periodic"));
  EXPECT_EQ(recoveries, 0);  // nothing stored: no recovery, no line
  EXPECT_TRUE(logs.lines().empty());

  stored = 3;
  result = {3, 2, 1};
  vt::run_task(resume_uploads_task(d, "periodic"));
  EXPECT_TRUE(logs.contains("resume (periodic): 3 session(s), 2 done, 1 left", "vornu::background"));
  EXPECT_EQ(notices, std::vector<std::string>{"2 recording(s) have been uploaded."});

  notices.clear();
  result = {0, 0, 0};
  logs.clear();
  vt::run_task(resume_uploads_task(d, "wake"));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(Resume, StartUpSendingTellsAboutUnsentThenCompletedThenFailed) {
  auto d = deps();
  stored = 4;
  result = {4, 4, 0};
  vt::run_task(send_unsent_recordings(d));
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(notices, (std::vector<std::string>{"4 recording(s) were not fully uploaded last time. Upload has resumed.",
                                               "4 recording(s) have been uploaded."}));
  notices.clear();
  signed_in = false;
  english = false;
  result = {2, 1, 1};
  vt::run_task(send_unsent_recordings(d));
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "録音 1 件の送信が終わりました。",
                         "送れなかった録音が 1 件あります。音声は録音した日から 30 日間この PC に残ります。「録音の一覧」で確認できます。"}));
  notices.clear();
  stored = 0;
  vt::run_task(send_unsent_recordings(d));
  EXPECT_EQ(recoveries, 2);
  EXPECT_EQ(sweeps, 3);
}

TEST(SleepWatchTask, AWallClockStepWakesTheRecordingUploadsAndRefreshOnce) {
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  vt::LogCapture logs;
  auto clock = std::make_shared<vt::TestClock>();
  std::mutex m;
  int ticks = 0, reopened = 0, paused = 0, refresh = 0, captions = 0;
  std::vector<std::string> reasons;
  SleepWatch w;
  w.clock = clock;
  w.sleep = [&](rt::Duration d) -> rt::Task<void> {
    int t;
    {
      std::lock_guard lock(m);
      t = ++ticks;
    }
    EXPECT_EQ(d, 2s);
    if (t == 3) clock->step_wall(20min);       // the computer slept
    else if (t == 5) clock->step_wall(-1h);    // the clock set back: no gap
    else if (t == 6) clock->advance(11s);      // a busy machine: both clocks agree
    else clock->advance(2s);
    if (t > 8) co_await rt::sleep_for(1h);
  };
  w.reopen_running_sources = [&]() -> rt::Task<void> {
    std::lock_guard lock(m);
    ++reopened;
    co_return;
  };
  w.resume_paused_uploads = [&] { std::lock_guard lock(m); ++paused; };
  w.resume_pending_uploads = [&](std::string_view r) { std::lock_guard lock(m); reasons.emplace_back(r); };
  w.request_refresh = [&] { std::lock_guard lock(m); ++refresh; };
  w.note_captions_resume = [&] { std::lock_guard lock(m); ++captions; };
  auto task = runtime.spawn("sleep-watch", sleep_watch_task(w));
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(m);
      if (ticks > 8) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(5s));
  std::lock_guard lock(m);
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(refresh, 1);
  EXPECT_EQ(captions, 1);
  EXPECT_EQ(reasons, std::vector<std::string>{"wake"});
  EXPECT_EQ(logs.count("resumed after about 1200s of sleep"), 1u);
}

TEST(PeriodicResumeTask, EveryFiveMinutes) {
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  std::mutex m;
  std::vector<rt::Duration> waits;
  std::vector<std::string> reasons;
  PeriodicResume p;
  p.sleep = [&](rt::Duration d) -> rt::Task<void> {
    std::size_t n;
    {
      std::lock_guard lock(m);
      waits.push_back(d);
      n = waits.size();
    }
    if (n > 2) co_await rt::sleep_for(1h);
  };
  p.resume_pending_uploads = [&](std::string_view r) { std::lock_guard lock(m); reasons.emplace_back(r); };
  auto task = runtime.spawn("periodic", periodic_resume_task(p));
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(m);
      if (waits.size() > 2) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(5s));
  std::lock_guard lock(m);
  EXPECT_EQ(reasons, (std::vector<std::string>{"periodic", "periodic"}));
  for (auto d : waits) EXPECT_EQ(d, 300s);
}

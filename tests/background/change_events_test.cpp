// The change-event long poll against the stand-in service's held requests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/background/change_events.hpp"
#include "core/net/transport.hpp"
#include "support/auth_service.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

using namespace vornu;
namespace vt = vornu::testing;
using namespace std::chrono_literals;

namespace {

// Runs the change-event poll as a real task against a local server and records what it does:
// back-off sleeps, pacing waits, upload resumes and refresh requests. A test queues the service's
// answers first, then calls start(), then waits with eventually() until enough has been recorded.
// The callbacks run while the test body does, so the lists are guarded by one mutex and read as
// copies, and the counters are atomic. Both waits are cut to a millisecond, and only pacing moves
// the clock the task sees. The remaining tests check the reply reader, the back-off steps and the
// log text directly.
struct Poll : ::testing::Test {
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  vt::LogCapture logs;
  vt::StandInServer server;
  vt::AuthService service;
  std::mutex mutex;
  std::vector<rt::Duration> sleeps;
  std::vector<rt::Duration> paces;
  // The task's clock: it moves only when the task paces itself.
  std::atomic<std::int64_t> clock_ns{0};
  std::vector<std::string> resumes;
  std::atomic<int> refreshes{0};
  rt::TaskHandle task;

  void SetUp() override {
    service.attach(server);
    service.set_hold_scale(4);  // 25 s of wait held for 100 ms
  }
  // The callbacks capture the fixture, so the task must stop before the members are destroyed. The
  // handle is empty if start() failed early, and a test may already have cancelled the task
  // itself.
  void TearDown() override {
    if (task) {
      task.cancel();
      task.wait_blocking(5s);
    }
  }

  // Queue answers before calling this, because polling begins as soon as the task is spawned. A
  // failed assertion in here leaves only this function, not the calling test.
  void start(std::optional<std::string> key = std::string("vk_test")) {
    net::TransportOptions o;
    o.proxy = net::ProxyEnv{};
    auto transport = net::make_beast_transport(runtime, std::move(o));
    ASSERT_TRUE(transport);
    auto creds = std::make_shared<api::CredentialSource>(nullptr, std::move(key));
    background::ChangeEventsTask d;
    d.client = std::make_shared<api::ApiClient>(api::default_client_config(server.base_url(), "", "PC"), *transport, creds);
    d.resume_pending_uploads = [this](std::string_view r) {
      std::lock_guard lock(mutex);
      resumes.emplace_back(r);
    };
    d.request_refresh = [this] { ++refreshes; };
    d.sleep = [this](rt::Duration dur) -> rt::Task<void> {
      {
        // The lock is released before the co_await: a std::mutex must be unlocked by the thread
        // that locked it, and a coroutine may resume on another.
        std::lock_guard lock(mutex);
        sleeps.push_back(dur);
      }
      co_await rt::sleep_for(1ms);  // the back-off itself is recorded, not waited out
    };
    d.pace = [this](rt::Duration dur) -> rt::Task<void> {
      {
        std::lock_guard lock(mutex);
        paces.push_back(dur);
      }
      // The count is added as nanoseconds, the unit in which the now callback reads it back, so
      // this relies on rt::Duration ticking in nanoseconds. The clock has moved by the full pace
      // before the task resumes.
      clock_ns += dur.count();
      co_await rt::sleep_for(1ms);
    };
    d.now = [this] { return MonoTime{} + std::chrono::nanoseconds(clock_ns.load()); };
    task = runtime.spawn("change-events", background::change_events_task(std::move(d)));
  }

  std::vector<rt::Duration> sleep_list() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  std::vector<rt::Duration> pace_list() {
    std::lock_guard lock(mutex);
    return paces;
  }
  std::vector<std::string> resume_list() {
    std::lock_guard lock(mutex);
    return resumes;
  }
};

}  // namespace

TEST(ChangeEventsReply, OnlyANonNegativeIntegerCursorReads) {
  // The number among the kinds is skipped and the unknown member ignored; neither spoils the
  // reply.
  auto ok = background::read_change_events(R"({"cursor":43,"kinds":["A",1,"B"],"x":true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cursor, 43u);
  EXPECT_EQ(ok->kinds, (std::vector<std::string>{"A", "B"}));
  // Zero is a valid cursor, and kinds that aren't an array read as none instead of failing the
  // reply.
  EXPECT_TRUE(background::read_change_events(R"({"cursor":0,"kinds":"x"})")->kinds.empty());
  for (const char* bad : {R"({"cursor":-1})", R"({"cursor":1.5})", R"({"kinds":["A"]})", R"({"cursor":"1"})", "[]", "x"})
    EXPECT_EQ(background::read_change_events(bad).error(), api::ApiError::unexpected("change events")) << bad;
  std::optional<rt::Duration> b;
  std::vector<long> seen;
  // Each result is fed back in as the previous delay: no delay gives 5, doubling leads to 40, and
  // the next step, 80, is held at 60.
  for (int i = 0; i < 6; ++i) seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(*(b = background::next_backoff(b))).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 60, 60}));
}

TEST_F(Poll, FollowsTheCursorAndAsksForOneRefreshPerAnswerWithKinds) {
  // An answer without kinds still moves the cursor to 1 but asks for no refresh.
  service.push_kinds({});
  service.push_kinds({"meetings", "prefs"});
  start();
  ASSERT_TRUE(eventually([&] { return server.request_count() >= 4; }));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/api/events");
  EXPECT_EQ(reqs[1].target, "/api/events?since=1&wait=25");
  EXPECT_EQ(reqs[2].target, "/api/events?since=2&wait=25");  // held for its wait, then answered
  EXPECT_EQ(reqs[3].target, "/api/events?since=2&wait=25");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer vk_test");
  // Four requests mean three answers were handled. Only the second carried kinds, and its two
  // kinds together cause a single refresh.
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(logs.count("meeting detection: refreshing the upcoming meetings (push: meetings,prefs)"), 1u);
  // With no failure there is neither a back-off nor anything to resume.
  EXPECT_TRUE(sleep_list().empty());
  EXPECT_TRUE(resume_list().empty());
}

TEST_F(Poll, BacksOffFrom5To60AndResumesUploadsWhenReachableAgain) {
  for (int i = 0; i < 5; ++i) service.push_reply(vt::Reply::json(503, R"({"error":"down"})"));
  // A 200 whose cursor can't be read counts as a failure like the five 503s. It is the sixth in a
  // row and accounts for the second 60-second delay.
  service.push_reply(vt::Reply::json(200, R"({"cursor":-1})"));
  service.push_kinds({"meetings"});
  start();
  // The answer that ends the back-off resumes the uploads and then asks for its refresh.
  ASSERT_TRUE(eventually([&] { return !resume_list().empty() && refreshes.load() > 0; }));
  std::vector<long> secs;
  for (auto d : sleep_list()) secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  EXPECT_EQ(secs, (std::vector<long>{5, 10, 20, 40, 60, 60}));
  EXPECT_EQ(resume_list(), std::vector<std::string>{"network back"});
  EXPECT_EQ(logs.count("change events: not reachable (HTTP 503: down); retrying in 5s"), 1u);
  // Six failures in a row produce one log line, written for the first.
  EXPECT_EQ(logs.count("not reachable"), 1u);
  EXPECT_EQ(refreshes.load(), 1);
  // A failed request keeps the cursor: every retry was the plain first request.
  for (const auto& r : server.requests()) {
    // The first target that differs is the poll after the good answer, carrying that answer's
    // cursor of 1. Later polls aren't looked at.
    if (r.target != "/api/events") {
      EXPECT_EQ(r.target, "/api/events?since=1&wait=25");
      break;
    }
  }
}

TEST_F(Poll, SignedOutPollsSilently) {
  start(std::nullopt);
  // Three back-offs show that the task keeps trying without a credential, so the missing log line
  // isn't due to it having stopped.
  ASSERT_TRUE(eventually([&] { return sleep_list().size() >= 3; }));
  EXPECT_EQ(server.request_count(), 0u);  // no credential, nothing sent
  EXPECT_FALSE(logs.contains("not reachable"));
  EXPECT_TRUE(resume_list().empty());
}

// A service that answers every poll at once, each answer naming a 100 KB kind: the poll starts
// no more than one request a second by the task's clock, and the log names the kind cut.
TEST_F(Poll, AServiceThatAnswersAtOnceIsPolledAtMostOnceASecond) {
  service.flood_kinds({std::string(100'000, 'k'), "meetings"});
  start();
  ASSERT_TRUE(eventually([&] { return pace_list().size() >= 10; }));
  // The task is stopped before the lists and counts are compared, so they don't shift between the
  // checks.
  task.cancel();
  task.wait_blocking(5s);
  const auto p = pace_list();
  for (auto d : p) EXPECT_EQ(d, 1s);  // the clock stood still while each request was out
  // A pace lies between one request and the next, so ten paces allow at most eleven requests.
  EXPECT_LE(server.request_count(), p.size() + 1);
  EXPECT_TRUE(sleep_list().empty());
  EXPECT_GE(refreshes.load(), 10);
  const std::string line =
      "meeting detection: refreshing the upcoming meetings (push: " + std::string(120, 'k') + ",meetings)";
  EXPECT_GE(logs.count(line), 10u);
  // Covers every captured message, so the 100,000-character kind can't slip into the log through
  // some other line either.
  for (const auto& l : logs.lines()) EXPECT_LT(l.message.size(), 2200u);
}

TEST(ChangeEventsKinds, AreCutForTheLog) {
  EXPECT_EQ(background::kinds_for_log({"meetings", "prefs"}), "meetings,prefs");
  EXPECT_EQ(background::kinds_for_log({}), "");
  EXPECT_EQ(background::kinds_for_log({std::string(500, 'a'), "b"}), std::string(120, 'a') + ",b");
  // Each kind is under the 120-character cut, so only a limit on the whole text can shorten this.
  // Joined in full it would be 100,000 × 100 characters plus 99,999 commas.
  std::vector<std::string> many(100'000, std::string(100, 'c'));
  const auto text = background::kinds_for_log(many);
  // The lower bound makes sure the text is cut near 2000 characters and not dropped, while the
  // upper one leaves room for the end of the list.
  EXPECT_GE(text.size(), 2000u);
  EXPECT_LT(text.size(), 2200u);
}

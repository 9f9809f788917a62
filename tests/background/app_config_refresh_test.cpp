// The app-configuration refresh against a stand-in service, and the detection tick's schedule
// on a clock the test advances.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/background/app_config_refresh.hpp"
#include "core/net/transport.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace std::chrono_literals;

namespace {

// Runs refresh passes against a local HTTP server and checks what each leaves behind: the cached
// record, the captions call, the update-page request and the log. A test sets a route, builds the
// dependencies with deps() and drives them through pass(). The callbacks write plain fixture
// members, which are read only once block_on has returned. The cache outlives a single deps()
// call, so a record stored by one pass is still there for the next. The last test needs no server:
// it moves a clock by hand and compares the times at which detection passes ran.
struct ConfigRefresh : ::testing::Test {
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  vt::LogCapture logs;
  vt::StandInServer server;
  // The running version is 0.4.8, so the minimums served below, 0.5.0 and 9.0.0, both put it under
  // the minimum.
  std::shared_ptr<api::AppConfigCache> cache = std::make_shared<api::AppConfigCache>(api::Version{0, 4, 8});
  std::optional<std::string> recording;
  std::vector<std::string> reapplied;
  int update_pages = 0;

  // Each call builds a new transport and client but hands over the same cache. The callbacks
  // capture the fixture, so the result must not outlive it. Passing nullopt as the key gives a
  // client with no credential.
  background::AppConfigRefresh deps(std::optional<std::string> key = std::string("vk_test")) {
    net::TransportOptions o;
    o.proxy = net::ProxyEnv{};
    auto transport = net::make_beast_transport(runtime, std::move(o));
    EXPECT_TRUE(transport);
    auto creds = std::make_shared<api::CredentialSource>(nullptr, std::move(key));
    background::AppConfigRefresh d;
    d.client = std::make_shared<api::ApiClient>(api::default_client_config(server.base_url(), "", "PC"), *transport, creds);
    d.cache = cache;
    // Read when the pass asks, not when deps() runs, so a test can start a recording between two
    // passes over the same dependencies.
    d.recording_session_id = [this] { return recording; };
    d.reapply_captions = [this](const std::string& id) {
      // The new record is already in the cache when the captions look at it.
      EXPECT_TRUE(cache->snapshot().config);
      reapplied.push_back(id);
    };
    d.open_update_page = [this] { ++update_pages; };
    return d;
  }
  void pass(const background::AppConfigRefresh& d) { runtime.block_on(background::app_config_pass(d)); }
};

}  // namespace

TEST_F(ConfigRefresh, ARecordReplacesTheCacheReachesTheRunningRecordingAndAsksForTheUpdatePage) {
  server.route("GET", "/api/app/config",
               vt::Reply::json(200, R"({"minVersion":{"windows":"0.5.0"},"flags":{"liveCaptions":false}})"));
  auto d = deps();
  pass(d);
  auto snap = cache->snapshot();
  ASSERT_TRUE(snap.config);
  EXPECT_TRUE(api::is_below_minimum_version(snap));
  EXPECT_EQ(snap.config->flags.at("liveCaptions"), json::Value(false));
  EXPECT_TRUE(reapplied.empty());  // nothing records: no captions call
  EXPECT_EQ(update_pages, 1);
  auto req = server.last_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/api/app/config");
  EXPECT_EQ(req->header("Authorization"), "Bearer vk_test");

  // The same record arrives again, but now a session id is present, so the captions call is made
  // with exactly that id.
  recording = "5e000000-0000-4000-8000-000000000001";
  pass(d);
  EXPECT_EQ(reapplied, std::vector<std::string>{*recording});
  EXPECT_EQ(update_pages, 2);
}

TEST_F(ConfigRefresh, FailuresKeepTheCachedRecordAndLogTheirText) {
  server.route("GET", "/api/app/config", vt::Reply::json(200, R"({"minVersion":{"windows":"9.0.0"}})"));
  // Seeds the cache with a minimum of 9.0.0. If a failed pass below cleared or replaced the
  // record, the version check would turn false.
  pass(deps());
  ASSERT_TRUE(api::is_below_minimum_version(cache->snapshot()));

  struct Case {
    vt::Reply reply;
    std::string line;
  };
  // The first two replies fail despite status 200: one body is empty, the other is an array. The
  // 503 case pins only the prefix, leaving the rest of its text open.
  const Case cases[] = {
      {vt::Reply::text(200, ""), "app config not updated: unexpected response: app config"},
      {vt::Reply::json(200, "[1]"), "app config not updated: unexpected response: app config"},
      {vt::Reply::json(503, R"({"error":"down"})"), "app config not updated: "},
  };
  for (const auto& c : cases) {
    server.route("GET", "/api/app/config", c.reply);
    // The first two cases expect the same line, so without clearing, the second could match what
    // the first one logged.
    logs.clear();
    pass(deps());
    EXPECT_TRUE(logs.contains(c.line, "vornu::background")) << c.line;
    // A minimum-version decision made earlier still holds.
    EXPECT_TRUE(api::is_below_minimum_version(cache->snapshot())) << c.line;
  }
  // One seeding pass plus three failing ones.
  EXPECT_EQ(update_pages, 4);  // asked after failures too

  const auto sent = server.request_count();
  logs.clear();
  // With a recording running, an empty reapplied list shows that the failure held back the
  // captions call, not the lack of a session.
  recording = "5e000000-0000-4000-8000-000000000001";
  pass(deps(std::nullopt));
  EXPECT_EQ(server.request_count(), sent);  // no credential: nothing sent
  EXPECT_TRUE(logs.contains("app config not updated: not signed in"));
  EXPECT_TRUE(reapplied.empty());
}

TEST_F(ConfigRefresh, TheTaskWaitsHalfAnHourAfterEachPass) {
  server.route("GET", "/api/app/config", vt::Reply::json(200, "{}"));
  auto d = deps();
  std::mutex m;
  std::vector<rt::Duration> sleeps;
  d.sleep = [&](rt::Duration dur) -> rt::Task<void> {
    {
      // The task appends from the runtime while the test body runs, hence the lock. Its scope
      // closes before the co_await so that it isn't held across a suspension.
      std::lock_guard lock(m);
      sleeps.push_back(dur);
    }
    co_await rt::sleep_for(1ms);  // recorded, not waited out
  };
  auto task = runtime.spawn("app-config", background::app_config_task(std::move(d)));
  // A third request can only follow two finished sleeps, which is why at least two entries are
  // expected below.
  ASSERT_TRUE(server.wait_for_requests(3, 30s));
  // The sleep callback refers to locals of this test, so the task has to end before they go out of
  // scope.
  task.cancel();
  task.wait_blocking(5s);
  std::lock_guard lock(m);
  ASSERT_GE(sleeps.size(), 2u);
  for (auto s : sleeps) EXPECT_EQ(s, std::chrono::seconds(1800));
}

TEST(DetectionTick, PassesRunAtOnceThenEveryTwoSecondsAndLateTicksAreNotMadeUp) {
  using S = std::chrono::seconds;
  const MonoTime t0{std::chrono::hours(1)};
  // Due, fired -> next due.
  EXPECT_EQ(background::next_detection_tick(t0, t0), t0 + S(2));
  // The next due time counts from when the tick fired, not from when it was due: one second late
  // gives t0+3, not t0+2.
  EXPECT_EQ(background::next_detection_tick(t0, t0 + S(1)), t0 + S(3));
  // A tick an hour late yields one next time two seconds on, with no burst for the missed ones.
  EXPECT_EQ(background::next_detection_tick(t0, t0 + std::chrono::hours(1)), t0 + std::chrono::hours(1) + S(2));

  // The task itself on a clock that only the test's sleeps and passes move: the third pass
  // takes 3 s, then the computer sleeps an hour before the sixth.
  rt::Runtime runtime{rt::Runtime::Options{1, 1}};
  MonoTime now = t0;
  std::vector<MonoTime> passes;
  std::atomic<bool> done{false};
  background::DetectionTick d;
  d.now = [&] { return now; };
  // Jumps the clock forward to the requested time but never back, so a due time already past
  // leaves the clock alone and the pass runs late.
  d.sleep_until = [&](MonoTime t) -> rt::Task<void> {
    if (t > now) now = t;
    co_return;
  };
  d.pass = [&] {
    passes.push_back(now);
    if (passes.size() == 3) now += S(3);
    if (passes.size() == 5) now += std::chrono::hours(1);
    // The throw is how this test leaves the task: it passes out through block_on after the eighth
    // time has been recorded.
    if (passes.size() == 8) throw std::runtime_error("enough");
  };
  try {
    runtime.block_on(background::detection_tick_task(std::move(d)));
  } catch (const std::runtime_error&) {
    done = true;
  }
  ASSERT_TRUE(done);
  const auto h = std::chrono::hours(1);
  // The third pass starts at t0+4 and ends at t0+7, past its due time of t0+6, so the fourth runs
  // at once at t0+7. The fifth, at t0+9, adds the hour; the sixth follows immediately at t0+9+h,
  // and the two-second step resumes from there.
  const std::vector<MonoTime> want{t0,         t0 + S(2),         t0 + S(4),         t0 + S(7), t0 + S(9),
                                   t0 + S(9) + h, t0 + S(11) + h, t0 + S(13) + h};
  EXPECT_EQ(passes, want);
}

// The upcoming-meetings refresh's schedule and what its replies do to the detection state, on
// a clock and a wait that the test controls.
#include <gtest/gtest.h>

#include <deque>

#include "core/meeting_detect/meetings_refresh.hpp"
#include "support/log_capture.hpp"

using namespace vornu;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

class FixedClock final : public Clock {
 public:
  UtcTime utc;
  UtcTime utc_now() const override { return utc; }
  MonoTime monotonic_now() const override { return MonoTime{}; }
};

UtcTime at(std::string_view rfc3339) { return parse_rfc3339(rfc3339).value(); }

using Reply = std::expected<api::UpcomingMeetings, api::ApiError>;

}  // namespace

TEST(RefreshDelay, FallsLeadBeforeTheNextFiveMinuteMark) {
  struct Case {
    const char* now;
    milliseconds jitter;
    milliseconds delay;
  } cases[] = {
      {"2026-12-16T10:00:00.000Z", 0ms, 225'000ms},
      {"2026-12-16T10:03:45.000Z", 0ms, 300'000ms},
      {"2026-12-16T10:03:45.001Z", 0ms, 299'999ms},
      {"2026-12-16T10:00:00.000Z", 29'500ms, 196'000ms},  // lead 104 s, not 104.5
      {"2026-12-16T10:00:00.000Z", 29'000ms, 196'000ms},
      {"2026-12-16T10:00:00.000Z", 10'000ms, 215'000ms},
      {"2026-12-16T10:00:00.000999999Z", 0ms, 225'000ms},  // nanoseconds truncated
      {"1969-12-31T23:59:59.000Z", 0ms, 226'000ms},        // before the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(next_refresh_delay(at(c.now), c.jitter), c.delay) << c.now;
}

TEST(MeetingsRefresh, TransientRetriesIn30sSuccessAppliesAndStoresThePolicySignedOutWaitsForAWake) {
  vornu::testing::LogCapture logs;
  rt::Runtime runtime{rt::Runtime::Options{1, 1}};
  auto clock = std::make_shared<FixedClock>();
  clock->utc = at("2026-12-16T10:00:00Z");
  auto detection = std::make_shared<Detection>();
  std::deque<Reply> replies;
  std::optional<json::Value> stored;
  int stores = 0, starts = 0;

  api::UpcomingMeetings ok;
  api::UpcomingMeeting m;
  m.id = "aa000000-0000-4000-8000-000000000001";
  m.recordingBy = api::RecordingBy{"Aiko", 0};
  ok.meetings = {m};
  ok.auto_record.callDetectSec = 2;  // as read: already clamped
  replies.push_back(std::unexpected(api::ApiError::network("connection refused")));
  replies.push_back(ok);
  replies.push_back(ok);
  replies.push_back(std::unexpected(api::ApiError::http(403, "no")));
  replies.push_back(std::unexpected(api::ApiError::http(401, "signed out")));

  MeetingsRefresh deps;
  deps.detection = detection;
  deps.clock = clock;
  deps.fetch = [&]() -> rt::Task<Reply> {
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  };
  deps.started = [&] { ++starts; };
  deps.cached_policy = [&] { return stored; };
  deps.store_policy = [&](const json::Value& v) {
    stored = v;
    ++stores;
  };

  std::vector<std::optional<rt::Duration>> delays;
  for (int i = 0; i < 5; ++i) delays.push_back(runtime.block_on(refresh_meetings_pass(deps)));
  EXPECT_EQ(starts, 5);
  ASSERT_EQ(delays.size(), 5u);
  EXPECT_EQ(delays[0], rt::Duration(30s));
  EXPECT_TRUE(logs.contains("meeting detection: upcoming meetings not refreshed: network: connection refused"));
  EXPECT_EQ(delays[1], rt::Duration(225s));
  EXPECT_TRUE(logs.contains("meeting detection: 1 upcoming meeting(s), 0 live recording(s), 1 recorded by a colleague"));
  EXPECT_EQ(stores, 1);  // the same policy again is not stored again
  ASSERT_TRUE(stored);
  EXPECT_EQ(auto_record::read_auto_record_policy(stored).callDetectSec, 2);
  EXPECT_EQ(delays[3], rt::Duration(225s));  // refused: the regular schedule
  EXPECT_TRUE(logs.contains("meeting detection: upcoming meetings refused: "));
  EXPECT_FALSE(delays[4]);  // signed out: only a wake
  EXPECT_TRUE(detection->signed_out.load());
  EXPECT_FALSE(detection->meetings_loaded.load());
  EXPECT_TRUE(detection->state_snapshot().upcoming.empty());
  EXPECT_TRUE(detection->reminder_meetings().empty());
  EXPECT_EQ(detection->with_state([](DetectionState& s) { return s.policy.callDetectSec; }), 2);
}

TEST(MeetingsRefresh, TheTaskWaitsWithEachPassDelay) {
  rt::Runtime runtime{rt::Runtime::Options{1, 1}};
  auto clock = std::make_shared<FixedClock>();
  clock->utc = at("2026-12-16T10:00:00Z");
  MeetingsRefresh deps;
  deps.detection = std::make_shared<Detection>();
  deps.clock = clock;
  int n = 0;
  deps.fetch = [&]() -> rt::Task<Reply> {
    ++n;
    if (n == 1) co_return std::unexpected(api::ApiError::http(503, "down"));
    if (n == 2) co_return api::UpcomingMeetings{};
    co_return std::unexpected(api::ApiError::not_signed_in());
  };
  std::vector<std::optional<rt::Duration>> waits;
  deps.wait = [&](std::optional<rt::Duration> d) -> rt::Task<void> {
    waits.push_back(d);
    if (waits.size() == 3) throw std::runtime_error("enough");
    co_return;
  };
  EXPECT_THROW(runtime.block_on(refresh_meetings_task(std::move(deps))), std::runtime_error);
  EXPECT_EQ(waits, (std::vector<std::optional<rt::Duration>>{rt::Duration(30s), rt::Duration(225s), std::nullopt}));
}

TEST(MeetingsRefresh, MeetingsAreKeptByStartAndMeetingsStartingTogetherById) {
  rt::Runtime runtime{rt::Runtime::Options{1, 1}};
  auto clock = std::make_shared<FixedClock>();
  clock->utc = at("2026-12-16T10:00:00Z");
  auto detection = std::make_shared<Detection>();
  auto meeting = [&](std::string id, std::chrono::minutes in) {
    api::UpcomingMeeting m;
    m.id = std::move(id);
    m.startsAt = api::WireTime{clock->utc + in, 0};
    return m;
  };
  // As the service lists them: a double booking in its own order, a prefix id, one earlier.
  api::UpcomingMeetings ok;
  ok.meetings = {meeting("bb000000-0000-4000-8000-000000000001", 10min), meeting("aa", 10min),
                 meeting("aa000000-0000-4000-8000-000000000001", 10min), meeting("cc000000-0000-4000-8000-000000000001", 5min)};
  MeetingsRefresh deps;
  deps.detection = detection;
  deps.clock = clock;
  deps.fetch = [&]() -> rt::Task<Reply> { co_return ok; };
  (void)runtime.block_on(refresh_meetings_pass(deps));
  std::vector<std::string> ids;
  for (const auto& m : detection->state_snapshot().upcoming) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cc000000-0000-4000-8000-000000000001", "aa",
                                           "aa000000-0000-4000-8000-000000000001",
                                           "bb000000-0000-4000-8000-000000000001"}));
}

// The seen-meeting list, the open prompt's rules and the stored auto-record policy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/auto_record/policy.hpp"
#include "core/meeting_detect/detection.hpp"

using namespace vornu;
using namespace std::chrono_literals;

namespace {

class FixedClock final : public Clock {
 public:
  UtcTime utc = UtcTime{std::chrono::seconds(1'800'000'000)};
  MonoTime mono{std::chrono::hours(5)};
  UtcTime utc_now() const override { return utc; }
  MonoTime monotonic_now() const override { return mono; }
};

class CountingSeenStore final : public SeenMeetingStore {
 public:
  std::vector<SeenMeeting> stored;
  int saves = 0;
  std::vector<SeenMeeting> load_seen_meetings() const override { return stored; }
  void save_seen_meetings(const std::vector<SeenMeeting>& m) override {
    stored = m;
    ++saves;
  }
};

std::string uuid(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

struct SeenList : ::testing::Test {
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  std::shared_ptr<CountingSeenStore> store = std::make_shared<CountingSeenStore>();
  std::int64_t now_s() const { return std::chrono::floor<std::chrono::seconds>(clock->utc).time_since_epoch().count(); }
};

}  // namespace

TEST_F(SeenList, CreationPrunesOldNonUuidAndSurplusEntriesAndSavesOnlyWhenSomethingWent) {
  store->stored = {{uuid(1), now_s() - 172'800, true}, {uuid(2), now_s() - 172'801, false}, {"not-a-uuid", now_s(), true}};
  auto s = detection_state_new(clock, store);
  EXPECT_EQ(s.seen, (std::vector<SeenMeeting>{{uuid(1), now_s() - 172'800, true}}));  // exactly 48 h survives
  EXPECT_EQ(store->saves, 1);
  auto again = detection_state_new(clock, store);
  EXPECT_EQ(store->saves, 1);  // nothing pruned: no save
  EXPECT_EQ(again.policy, auto_record::AutoRecordPolicy{});
  EXPECT_FALSE(again.pending_prompt);
  EXPECT_EQ(again.mic_prompt_counter, 0u);

  // 10,000 entries, newest last but with ties: the newest 500 stay, the earlier of equals go first.
  store->stored.clear();
  for (int i = 0; i < 10'000; ++i) store->stored.push_back({uuid(i), now_s() - (10'000 - i) / 2, false});
  auto big = detection_state_new(clock, store);
  ASSERT_EQ(big.seen.size(), 500u);
  EXPECT_EQ(big.seen.front().id, uuid(9'500));
  EXPECT_EQ(big.seen.back().id, uuid(9'999));
}

TEST_F(SeenList, MarkingAddsOrSpendsOnceAndSavesOnlyOnAChange) {
  auto s = detection_state_new(clock, store);
  const auto when = clock->utc + 700ms;  // the sub-second part is dropped
  EXPECT_TRUE(mark_meeting_seen(s, uuid(1), when, false));
  EXPECT_EQ(s.seen, (std::vector<SeenMeeting>{{uuid(1), now_s(), false}}));
  EXPECT_EQ(store->saves, 1);
  EXPECT_FALSE(mark_meeting_seen(s, uuid(1), when, false));
  EXPECT_TRUE(mark_meeting_seen(s, uuid(1), when, true));
  EXPECT_TRUE(s.seen[0].spent);
  EXPECT_EQ(store->saves, 2);
  EXPECT_FALSE(mark_meeting_seen(s, uuid(1), when, true));
  EXPECT_EQ(store->saves, 2);
  // A meeting without a service id is added, pruned at once, and the list saved without it.
  EXPECT_TRUE(mark_meeting_seen(s, "calendar-thing", when, true));
  EXPECT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(store->saves, 3);
  EXPECT_EQ(store->stored, s.seen);
}

TEST_F(SeenList, PromptsAreReplacedAfterAMinuteAutoStartNoticesNeverAndClearedOnlyByTheirExactId) {
  auto s = detection_state_new(clock, store);
  const MonoTime t0 = clock->mono;
  api::UpcomingMeeting m;
  m.id = uuid(7);
  auto shown = set_pending_prompt(s, "calendar-" + m.id, false, m, CallApp::None, false, MatchReason::None, t0);
  EXPECT_EQ(shown.kind, PromptEvent::Kind::Show);
  ASSERT_TRUE(shown.prompt);
  EXPECT_FALSE(shown.prompt->joined_notified);

  std::vector<PromptEvent> events;
  EXPECT_FALSE(replace_pending_prompt(s, t0 + 59'900ms, events));
  EXPECT_FALSE(replace_pending_prompt(s, t0 - 1s, events));  // the clock went back
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(replace_pending_prompt(s, t0 + 60s, events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PromptEvent::Kind::Closed);
  EXPECT_EQ(events[0].reason, PromptCloseReason::Replaced);
  EXPECT_EQ(events[0].closed_id, "calendar-" + m.id);
  EXPECT_FALSE(s.pending_prompt);
  EXPECT_TRUE(s.seen.empty());  // replaced is not answered

  auto notice = set_pending_prompt(s, "mic-zoom-1", true, std::nullopt, CallApp::Zoom, true, MatchReason::None, t0);
  EXPECT_EQ(notice.kind, PromptEvent::Kind::AutoStart);
  EXPECT_FALSE(replace_pending_prompt(s, t0 + 24h, events));
  EXPECT_TRUE(clear_pending_prompt(s, "mic-zoom-1"));

  (void)set_pending_prompt(s, "calendar-" + m.id, false, m, CallApp::None, false, MatchReason::None, t0);
  EXPECT_FALSE(clear_pending_prompt(s, "CALENDAR-" + m.id));
  EXPECT_TRUE(s.pending_prompt);
  EXPECT_TRUE(clear_pending_prompt(s, "calendar-" + m.id));
  EXPECT_FALSE(clear_pending_prompt(s, "calendar-" + m.id));
  EXPECT_EQ(s.seen, (std::vector<SeenMeeting>{{m.id, now_s(), true}}));  // dismissed: seen and spent
}

TEST(AutoRecordPolicy, TheStoredFormHoldsTheClampedValuesAndReadsBackTheSame) {
  auto read = [](std::string_view text) { return auto_record::read_auto_record_policy(json::parse(text).value()); };
  auto p = read(R"({"callDetectSec":1,"beforeStartSec":-5,"afterEndSec":1e9,"callHoldSec":"10",
                    "stopAfterSec":2.5,"autoStart":false,"autoFinish":"no"})");
  EXPECT_EQ(p.callDetectSec, 2);
  EXPECT_EQ(p.beforeStartSec, 0);
  EXPECT_EQ(p.afterEndSec, 3600);
  EXPECT_EQ(p.callHoldSec, 60);
  EXPECT_EQ(p.stopAfterSec, 2.5);
  EXPECT_FALSE(p.autoStart);
  EXPECT_TRUE(p.autoFinish);
  auto stored = auto_record::auto_record_policy_json(p);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.as_object().size(), 7u);
  EXPECT_EQ(auto_record::read_auto_record_policy(stored), p);
  EXPECT_EQ(auto_record::read_auto_record_policy(json::parse(json::write(stored)).value()), p);
  for (const char* whole : {"[]", "\"x\"", "null", "61"}) EXPECT_EQ(read(whole), auto_record::AutoRecordPolicy{}) << whole;
}

// (A number beyond a double, 1e400, makes the whole reply malformed before the policy is read.)
TEST(AutoRecordPolicy, OutOfRangeNumbersAreClampedAndOnesThatAreNoNumberTakeTheDefault) {
  auto read = [](std::string_view text) { return auto_record::read_auto_record_policy(json::parse(text).value()); };
  struct Case {
    const char* json;
    double callDetectSec, beforeStartSec, afterEndSec, callHoldSec, stopAfterSec;
  } cases[] = {
      {R"({"afterEndSec":1e308,"callHoldSec":-1e308,"stopAfterSec":1e-400})", 5, 600, 3600, 5, 2},
      {R"({"callDetectSec":-1,"beforeStartSec":-0.0,"afterEndSec":-3600,"callHoldSec":0,"stopAfterSec":-2})", 2, 0, 0, 5, 2},
      {R"({"callDetectSec":99999999999999999999999,"stopAfterSec":300.0000001,"callHoldSec":600})", 60, 600, 900, 600, 300},
      {R"({"callDetectSec":null,"beforeStartSec":true,"afterEndSec":[1],"callHoldSec":{"v":9},"stopAfterSec":"NaN"})",
       5, 600, 900, 60, 5},
  };
  for (const auto& c : cases) {
    auto p = read(c.json);
    EXPECT_EQ(p.callDetectSec, c.callDetectSec) << c.json;
    EXPECT_EQ(p.beforeStartSec, c.beforeStartSec) << c.json;
    EXPECT_EQ(p.afterEndSec, c.afterEndSec) << c.json;
    EXPECT_EQ(p.callHoldSec, c.callHoldSec) << c.json;
    EXPECT_EQ(p.stopAfterSec, c.stopAfterSec) << c.json;
  }
}

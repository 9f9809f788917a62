// Caption entries, switching captions on and off, closing and the quit wait, with the mock
// vendor standing in for a socket.
#include <gtest/gtest.h>

#include "core/captions/hub.hpp"
#include "harness.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::CaptionsService;
using testing::kSession;
using namespace std::chrono_literals;

std::string sid_line(std::string_view rest) { return std::string("session ") + kSession + ": " + std::string(rest); }

// Gives one side's states from the start, in order. Comparing the whole list also shows that no
// other state came in between.
std::vector<std::string> state_words(CaptionHub& hub, Track side) {
  std::vector<std::string> out;
  for (auto& e : captions_since(hub, 0))
    if (e.kind == CaptionEvent::Kind::State && e.side == side) out.emplace_back(caption_state_wire(e.state));
  return out;
}

TEST(CaptionRegistry, MockTokenShowsMockAndClosingReportsUsage) {
  CaptionRig rig;
  testing::LogCapture logs;
  auto entry = caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  captions_open(rig.hub, kSession);
  ASSERT_TRUE(rig.run_until([&] { return state_words(*rig.hub, Track::Theirs).size() >= 2; }, 1s));
  EXPECT_EQ(state_words(*rig.hub, Track::Ours), (std::vector<std::string>{"connecting", "mock"}));
  EXPECT_EQ(state_words(*rig.hub, Track::Theirs), (std::vector<std::string>{"connecting", "mock"}));
  bool mock_partial = false;
  for (auto& e : captions_since(*rig.hub, 0))
    if (e.kind == CaptionEvent::Kind::Partial && e.text == "(mock) ライブ字幕のテスト") mock_partial = true;
  EXPECT_TRUE(mock_partial);
  EXPECT_TRUE(logs.contains(sid_line("captions on"), "vornu_core::captions"));
  EXPECT_FALSE(logs.contains("(ours only)"));

  // The mock session keeps taking the side's frames.
  CaptionAudioFeed feed(entry, Track::Ours);
  std::vector<std::int16_t> one(frame_samples, 5);
  for (int i = 0; i < 60; ++i) feed(one, i * 0.1, false);
  // Frames are taken out by the session's task on another thread, hence the queue's lock. An empty
  // queue after 60 fed frames shows that the mock session reads them as a socket would.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(entry->queue(Track::Ours).mu);
    return entry->queue(Track::Ours).frames.empty();
  }));

  auto closed = captions_close(rig.hub, kSession);
  ASSERT_TRUE(closed.existed);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains(sid_line("captions closed")); }, 30s));
  EXPECT_TRUE(closed.done.try_receive().has_value());
  auto usage = rig.service.usage_reports();
  ASSERT_EQ(usage.size(), 2u);
  // Zero seconds although 60 frames were fed to this side: audio taken by the mock does not count
  // as usage. The report is still sent, because the side had a token.
  EXPECT_EQ(usage[0].body, R"({"seconds":0.0,"side":"ours","vendor":"mock"})");
  EXPECT_EQ(usage[1].body, R"({"seconds":0.0,"side":"theirs","vendor":"mock"})");
  EXPECT_TRUE(logs.contains(sid_line("captions ours: reported 0s")));
  EXPECT_FALSE(captions_close(rig.hub, kSession).existed);
}

TEST(CaptionRegistry, MicrophoneOnlyRecordingCaptionsOneSide) {
  CaptionRig rig;
  testing::LogCapture logs;
  Track ours[] = {Track::Ours};
  auto entry = caption_entry_get_or_create(*rig.hub, kSession, ours, {});
  // A second call keeps the first sides list.
  EXPECT_EQ(caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {})->sides, std::vector<Track>{Track::Ours});
  captions_open(rig.hub, kSession);
  ASSERT_TRUE(rig.run_until([&] { return state_words(*rig.hub, Track::Ours).size() >= 2; }, 1s));
  // The side that is not recorded is announced as off, so that it has a state at all. The exact
  // list also shows that it never began connecting.
  EXPECT_EQ(state_words(*rig.hub, Track::Theirs), std::vector<std::string>{"off"});
  EXPECT_TRUE(logs.contains(sid_line("captions on (ours only)")));
  EXPECT_EQ(rig.service.token_requests().size(), 1u);
  EXPECT_EQ(rig.service.token_requests()[0].body, R"({"side":"ours"})");
  auto c = captions_close(rig.hub, kSession);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains(sid_line("captions closed")); }, 30s));
  EXPECT_EQ(rig.service.usage_reports().size(), 1u);  // theirs never had a token
}

TEST(CaptionRegistry, ConfigurationFlagOffAnnouncesOffWithoutStarting) {
  CaptionRig rig;
  testing::LogCapture logs;
  api::AppConfig cfg;
  cfg.flags["liveCaptions"] = json::Value(false);
  rig.app_config->replace(cfg);
  caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  captions_open(rig.hub, kSession);
  rig.settle();
  EXPECT_TRUE(rig.service.token_requests().empty());
  EXPECT_EQ(state_words(*rig.hub, Track::Ours), std::vector<std::string>{"off"});
  EXPECT_EQ(state_words(*rig.hub, Track::Theirs), std::vector<std::string>{"off"});
  // Captions were never on, so there is no switching off to log; the line appears further down,
  // when running captions are stopped.
  EXPECT_FALSE(logs.contains(sid_line("captions off")));

  // A configuration refresh turns them on; on twice changes nothing.
  cfg.flags["liveCaptions"] = json::Value("yes");  // not a boolean: on
  rig.app_config->replace(cfg);
  // The false passed here does not mean off. Whether captions run is taken from the flag in the
  // configuration, so this same call turns them on here and off further down. The second call
  // finds them running and starts nothing: still two tokens and one log line.
  captions_set_enabled(rig.hub, kSession, false);
  captions_set_enabled(rig.hub, kSession, false);
  ASSERT_TRUE(rig.run_until([&] { return rig.service.token_requests().size() == 2; }, 1s));
  EXPECT_EQ(logs.count(sid_line("captions on")), 1u);

  // Off and on again: the old tasks are retired, new ones start.
  cfg.flags["liveCaptions"] = json::Value(false);
  rig.app_config->replace(cfg);
  captions_set_enabled(rig.hub, kSession, false);
  EXPECT_TRUE(logs.contains(sid_line("captions off")));
  auto entry = caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  EXPECT_FALSE(entry->active.load());
  {
    // One retired task per side. They are kept in the entry, not dropped, so that a later close
    // can still wait for them.
    std::lock_guard lk(entry->retired_mu);
    EXPECT_EQ(entry->retired.size(), 2u);
  }
  // A missing flag means on, like the value that was not a boolean.
  cfg.flags.clear();
  rig.app_config->replace(cfg);
  captions_set_enabled(rig.hub, kSession, false);
  // The service counts requests over the whole test: two from the first start and two from this
  // one.
  ASSERT_TRUE(rig.run_until([&] { return rig.service.token_requests().size() == 4; }, 1s));
  auto removed = caption_entry_remove(*rig.hub, kSession);
  ASSERT_TRUE(removed);
  // The two retired tasks and the two running ones are handed over together.
  EXPECT_EQ(removed->handles.size(), 4u);
}

TEST(CaptionRegistry, CapturedOffHereKeepsCaptionsOff) {
  captions::CaptionSettings s;
  CaptionRig rig;
  // A hub of its own, without connector or configuration, so that captions_off_here is the one
  // thing that can keep captions off.
  CaptionHubParts parts;
  parts.runtime = &rig.runtime;
  parts.client = rig.client;
  parts.timer = rig.timer;
  parts.captions_off_here = true;
  auto hub = make_caption_hub(std::move(parts));
  testing::LogCapture logs;
  // No entry was created before this call. The discard below still closes a saver, so opening
  // leaves an entry behind even when captions are off.
  captions_open(hub, kSession);
  EXPECT_TRUE(logs.contains(sid_line("captions off for this recording (turned off on this PC earlier)")));
  EXPECT_FALSE(live_captions_enabled(*hub));
  captions_discard(hub, kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions discarded")); }));
  EXPECT_TRUE(logs.contains(sid_line("captions save closed (discarded)")));
  EXPECT_FALSE(captions_close(hub, kSession).existed);
}

TEST(CaptionRegistry, QuitWaitsForEveryClosingTask) {
  CaptionRig rig;
  testing::LogCapture logs;
  EXPECT_TRUE(rig.runtime.block_on(captions_close_for_quit_within(rig.hub, 1s)));  // nothing closing
  caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  captions_open(rig.hub, kSession);
  rig.settle();
  // The usage report hangs for 10 minutes of manual time.
  testing::Reply slow = testing::Reply::json(200, "{}");
  slow.delay = 600s;
  rig.service.push_usage(slow);
  captions_close(rig.hub, kSession);
  // The hub is a parameter, not a capture: a coroutine copies its parameters into its frame, while
  // captures stay in the lambda object, which is gone at the end of this statement.
  auto bounded = rig.runtime.spawn("quit", [](std::shared_ptr<CaptionHub> h) -> rt::Task<void> {
    co_await captions_close_for_quit_within(h, std::chrono::seconds(20));
  }(rig.hub));
  // 30 s passes the quit's limit of 20 s but stays far below the 600 s of the report, so the wait
  // ends by its limit and the closing is still under way.
  rig.run_until([&] { return bounded.finished(); }, 30s);
  ASSERT_TRUE(eventually([&] { return bounded.finished(); }));
  EXPECT_TRUE(logs.contains(sid_line("captions did not close before exit; its transcript may be incomplete")));
  EXPECT_FALSE(logs.contains(sid_line("captions closed")));
}

}  // namespace
}  // namespace vornu::captions

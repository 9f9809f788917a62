// The closing task's usage reports.
#include <gtest/gtest.h>

#include "core/captions/hub.hpp"
#include "harness.hpp"

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::kSession;
using testing::Reply;
using namespace std::chrono_literals;

// Checks what closing a session's captions tells the service about usage, and what it logs.
// close_with puts a usage tally on the session's entry, queues the service's replies, closes the
// captions and runs the manual clock until the closing line is logged. Tests then read the
// recorded requests and the log from the Closing it returns, which keeps the rig and the capture
// alive for that.
std::string sid_line(std::string_view rest) { return std::string("session ") + kSession + ": " + std::string(rest); }

struct Closing {
  std::unique_ptr<CaptionRig> rig;
  std::unique_ptr<testing::LogCapture> logs;
};

// The tally and the replies have to be in place before captions_close, since the closing work
// reads them from then on.
Closing close_with(std::map<Track, UsageTally> usage, std::vector<Reply> replies, bool signed_in = true) {
  Closing c{std::make_unique<CaptionRig>(signed_in), std::make_unique<testing::LogCapture>()};
  auto e = caption_entry_get_or_create(*c.rig->hub, kSession, all_tracks, {});
  e->usage = std::move(usage);
  for (auto& r : replies) c.rig->service.push_usage(r);
  captions_close(c.rig->hub, kSession);
  auto* logs = c.logs.get();
  EXPECT_TRUE(c.rig->run_until([&] { return logs->contains(sid_line("captions closed")); }, 60s));
  return c;
}

Reply dropped() {
  Reply r;
  r.drop = true;
  return r;
}

TEST(CaptionUsage, ReportsEachSideThatHadAToken) {
  auto c = close_with({{Track::Ours, {"assemblyai", 12.345, true}}, {Track::Theirs, {std::nullopt, 3, false}}}, {});
  auto u = c.rig->service.usage_reports();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].body, R"({"seconds":12.345,"side":"ours","vendor":"assemblyai"})");
  EXPECT_TRUE(c.logs->contains(sid_line("captions ours: reported 12s")));

  // A negative tally goes out as 0.0 seconds and a missing vendor leaves its key out. The map
  // sorts by track, so the order written here has no effect.
  auto both = close_with({{Track::Theirs, {"elevenlabs", 1, true}}, {Track::Ours, {std::nullopt, -2, true}}},
                         {Reply::json(409, "{}")});
  u = both.rig->service.usage_reports();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].body, R"({"seconds":0.0,"side":"ours"})");
  EXPECT_TRUE(both.logs->contains(sid_line("captions ours: reported")));  // 409 counts as reported
}

TEST(CaptionUsage, FailuresAreRetriedOnceOnlyAfterANetworkFailure) {
  struct Case {
    std::vector<Reply> replies;
    bool signed_in;
    std::size_t requests;
    std::string warn;
  };
  // Only a dropped reply leads to a second request. An HTTP 500 ends after one, and without a
  // credential none is sent.
  std::vector<Case> cases = {
      {{dropped(), dropped()}, true, 2, "captions ours: usage report failed (network); the server estimates it"},
      {{dropped(), Reply::json(200, "{}")}, true, 2, ""},
      {{Reply::json(500, "{}")}, true, 1, "captions ours: usage report failed (HTTP 500); the server estimates it"},
      {{}, false, 0, "captions ours: usage report failed (signed out); the server estimates it"},
  };
  for (auto& k : cases) {
    auto c = close_with({{Track::Ours, {"assemblyai", 5, true}}}, k.replies, k.signed_in);
    EXPECT_EQ(c.rig->service.usage_reports().size(), k.requests) << k.warn;
    if (k.warn.empty()) {
      EXPECT_TRUE(c.logs->contains(sid_line("captions ours: reported 5s")));
    } else {
      EXPECT_TRUE(c.logs->contains(sid_line(k.warn))) << k.warn;
    }
    bool retried = k.requests == 2;
    EXPECT_EQ(c.logs->contains(sid_line("captions ours: usage report failed (network); retrying once")), retried);
    if (retried) {
      auto t = c.rig->transport->times();
      ASSERT_GE(t.size(), 2u);
      // The pause is two seconds of manual time, so the test does not wait for it in real time.
      EXPECT_NEAR(t[1].second - t[0].second, 2.0, 0.01);
    }
  }
}

}  // namespace
}  // namespace vornu::captions

// Delays and counters after a caption socket ends.
#include <gtest/gtest.h>

#include "core/captions/hub.hpp"
#include "core/captions/policy.hpp"
#include "core/captions/timer.hpp"

namespace vornu::captions {
namespace {

// Checks which delay and which counter changes reconnect_after gives for the ways a caption socket
// can end, and the 1 ms floor under computed waits. The counters go in by reference and are
// changed by the call, so an expected delay depends on the calls made before it with the same
// object. No socket or hub takes part; the last test alone lets real time pass.
double secs(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// The counters are a copy of the caller's, so two calls of delays do not affect each other. Inside
// the loop the same copy is carried along, so entry i is the delay after i earlier ends of the
// same kind.
std::vector<double> delays(EndKind end, double lifetime, int count, ReconnectCounters c = {}) {
  CaptionSettings s;
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(secs(reconnect_after(end, lifetime, c, s).delay));
  return out;
}

TEST(ReconnectPolicy, BackoffDoublesUpToItsCaps) {
  EXPECT_EQ(secs(pow2_backoff(0)), 1.0);
  EXPECT_EQ(secs(pow2_backoff(8)), 256.0);
  EXPECT_EQ(secs(pow2_backoff(9)), 512.0);
  EXPECT_EQ(secs(pow2_backoff(40)), 512.0);
  // Lost follows 2^n up to 30 s: the sixth delay would be 32 and is cut. VendorFailed goes on to
  // 300 s, where 512 is cut. Both limits lie below the 512 s at which pow2_backoff itself stops
  // growing.
  EXPECT_EQ(delays(EndKind::Lost, 5, 8), (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(delays(EndKind::VendorFailed, 0, 11),
            (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  EXPECT_EQ(delays(EndKind::Rotated, 5, 3), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(delays(EndKind::Resume, 5, 2), (std::vector<double>{0, 0}));
}

TEST(ReconnectPolicy, ALongLivedSocketResetsTheCounter) {
  CaptionSettings s;
  ReconnectCounters c{5, 0};
  // A lifetime of 90 s clears n before the delay is worked out: 5 becomes 0, the delay is 2^0 = 1
  // s, and this end then counts as n = 1. The short-lived socket after it waits 2^1 = 2 s.
  auto step = reconnect_after(EndKind::Lost, 90, c, s);
  EXPECT_EQ(secs(step.delay), 1.0);
  EXPECT_EQ(c.n, 1u);
  EXPECT_EQ(secs(reconnect_after(EndKind::Lost, 3, c, s).delay), 2.0);

  c = {3, 0};
  // After a long life a remint reconnects at once and leaves n at 0. After 10 s it is treated like
  // a failure: 2^3 = 8 s, and n goes from 3 to 4.
  step = reconnect_after(EndKind::Remint, 120, c, s);
  EXPECT_EQ(secs(step.delay), 0.0);
  EXPECT_EQ(c.n, 0u);
  c = {3, 0};
  step = reconnect_after(EndKind::Remint, 10, c, s);
  EXPECT_EQ(secs(step.delay), 8.0);
  EXPECT_TRUE(step.log_backoff);
  EXPECT_EQ(c.n, 4u);

  c = {4, 0};
  // A vendor failure after a long life also clears n, but still waits 1 s where the remint above
  // waits none.
  step = reconnect_after(EndKind::VendorFailed, 120, c, s);
  EXPECT_EQ(secs(step.delay), 1.0);
  EXPECT_FALSE(step.log_backoff);
  EXPECT_EQ(c.n, 0u);
}

TEST(ReconnectPolicy, UnavailableFromTheThirdFailedConnectInARow) {
  CaptionSettings s;
  ReconnectCounters c;
  std::vector<bool> shown;
  std::vector<double> d;
  for (int i = 0; i < 4; ++i) {
    auto step = reconnect_after(EndKind::ConnectFailed, 0, c, s);
    shown.push_back(step.show_unavailable);
    d.push_back(secs(step.delay));
  }
  EXPECT_EQ(shown, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(d, (std::vector<double>{1, 2, 4, 8}));
  // This end comes from a socket that did connect, so it breaks the row of failures; the next
  // failed connect is the first of a new row.
  reconnect_after(EndKind::Lost, 1, c, s);
  EXPECT_EQ(c.connect_failures, 0u);
  EXPECT_FALSE(reconnect_after(EndKind::ConnectFailed, 0, c, s).show_unavailable);
  EXPECT_TRUE(reconnect_after(EndKind::Stopped, 0, c, s).end_task);
}

}  // namespace
}  // namespace vornu::captions

namespace vornu::captions {
namespace {

TEST(CaptionWaits, EveryComputedWaitIsAtLeastOneMillisecond) {
  using namespace std::chrono_literals;
  EXPECT_EQ(at_least_1ms(0ms), 1ms);
  EXPECT_EQ(at_least_1ms(-5s), 1ms);
  EXPECT_EQ(at_least_1ms(250ms), 250ms);
  // The steady timer: a deadline already past still waits, rather than returning at once.
  rt::Runtime runtime{rt::Runtime::Options{2, 1}};
  auto timer = steady_caption_timer();
  auto before = std::chrono::steady_clock::now();
  // Two waits of at least 1 ms in sequence, hence the 2 ms expected below.
  runtime.block_on(timer->sleep_until(before - 10s));
  runtime.block_on(timer->sleep_for(0ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

}  // namespace
}  // namespace vornu::captions

// The reader's ticks on the recording's clock: waits that learn a clock's pace, a clock that
// stands still, the stop channel taken first, and the loop's schedule in session time.
#include <gtest/gtest.h>

#include <cmath>

#include "core/speaker_tags/session_clock_wait.hpp"

namespace vornu::speaker_tags {
namespace {

using namespace std::chrono_literals;

// A steady clock the waits move, and a session clock running `pace` times as fast from 0.
struct FakeClocks {
  double pace = 1.0;
  ReaderClock::time_point steady{ReaderClock::duration(1'000'000'000)};
  ReaderClock::time_point origin = steady;
  double held = 0;  // a test's own moves of the session clock
  std::vector<double> slices;
  std::function<StopWaitResult()> on_wait;  // what the channel holds at a wait

  double session() const { return held + pace * std::chrono::duration<double>(steady - origin).count(); }
  SessionClockWait make() {
    return SessionClockWait(
        [this] { return session(); },
        [this](ReaderClock::time_point until) -> StopWaitResult {
          slices.push_back(std::chrono::duration<double>(until - steady).count());
          if (on_wait) {
            auto got = on_wait();
            if (!std::holds_alternative<std::monostate>(got)) return got;
          }
          if (until > steady) steady = until;
          return std::monostate{};
        },
        [this] { return steady; });
  }
};

TEST(SessionClockWait, TicksLandOnTheSessionClockWhateverItsPace) {
  for (double pace : {1.0, 8.0, 0.25, 40.0}) {
    SCOPED_TRACE(pace);
    FakeClocks c;
    c.pace = pace;
    auto wait = c.make();
    for (int i = 1; i <= 20; ++i) {
      const double until = 0.5 * i;
      if (c.session() >= until) continue;  // a tick the first, unlearnt wait overshot
      c.slices.clear();
      ASSERT_TRUE(std::holds_alternative<std::monostate>(wait(until)));
      EXPECT_GE(c.session(), until - 1e-9);
      for (double s : c.slices) EXPECT_LE(s, 0.5 + 1e-9);
      // Once the pace is known, a tick is neither late nor woken for more often than needed.
      if (i > 2) {
        EXPECT_LT(c.session() - until, 1e-6);
        EXPECT_LE(c.slices.size(), std::size_t(std::ceil(0.5 / pace / 0.5)) + 1);
      }
    }
    EXPECT_NEAR(wait.pace(), pace, pace * 1e-6);
  }
}

TEST(SessionClockWait, AClockThatStandsStillIsLookedAtEveryHalfSecondUntilItMoves) {
  FakeClocks c;
  c.pace = 0;
  int waits = 0;
  c.on_wait = [&]() -> StopWaitResult {
    if (++waits == 30) c.held = 3.0;  // the test moves its clock
    return std::monostate{};
  };
  auto wait = c.make();
  ASSERT_TRUE(std::holds_alternative<std::monostate>(wait(2.0)));
  EXPECT_EQ(waits, 30);
  for (double s : c.slices) {
    EXPECT_LE(s, 0.5 + 1e-9);
    EXPECT_GE(s, 0.001 - 1e-9);
  }
}

TEST(SessionClockWait, TheChannelIsTakenFirstEvenWhenTheTickIsAlreadyDue) {
  struct Case {
    const char* what;
    double until;
    int answer_at;  // the wait at which the channel holds something
    bool closed;
  };
  for (const Case& k : {Case{"a request, tick far away", 100.0, 1, false}, Case{"a request, tick past", -1.0, 1, false},
                        Case{"closed, tick past", 0.0, 1, true}, Case{"closed after a few slices", 100.0, 4, true}}) {
    SCOPED_TRACE(k.what);
    FakeClocks c;
    int waits = 0;
    c.on_wait = [&]() -> StopWaitResult {
      if (++waits < k.answer_at) return std::monostate{};
      if (k.closed) return StopChannelClosed{};
      return SpeakerStopRequest{7.0, nullptr};
    };
    auto wait = c.make();
    auto got = wait(k.until);
    if (k.closed) {
      EXPECT_TRUE(std::holds_alternative<StopChannelClosed>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<SpeakerStopRequest>(got));
      EXPECT_EQ(std::get<SpeakerStopRequest>(got).at, 7.0);
    }
    EXPECT_EQ(waits, k.answer_at);
  }
}

TEST(SpeakerReaderLoop, TicksOnTheSessionClockAndDoesNotMakeUpMissedTicks) {
  double session = 10.0;  // the recording's clock, not the steady one
  std::vector<double> asked;
  SpeakerReaderDeps d;
  d.session_clock = [&] { return session; };
  d.now = [] { return ReaderClock::time_point{}; };  // never moves: ticks must not depend on it
  d.enabled = [] { return true; };
  d.shared = std::make_shared<SpeakerReaderShared>();
  SpeakerReaderLoop loop(std::move(d));
  loop.run_on_session_clock([&](double until) -> StopWaitResult {
    asked.push_back(until);
    if (asked.size() == 6) return SpeakerStopRequest{session, nullptr};
    // The third wait oversleeps by 3 s of session time.
    session = asked.size() == 3 ? until + 3.0 : until;
    return std::monostate{};
  });
  EXPECT_EQ(asked, (std::vector<double>{10.5, 11.0, 11.5, 15.0, 15.5, 16.0}));
  EXPECT_EQ(loop.counters().ticks, 5u);
}

}  // namespace
}  // namespace vornu::speaker_tags

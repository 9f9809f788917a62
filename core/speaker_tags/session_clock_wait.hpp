#pragma once
// Waiting on the reader's stop channel until a session time. Session times come from the
// recording's clock, which need not keep pace with the steady clock the channel waits on: a
// simulated audio system runs it several times faster, a test's clock stands still until the
// test moves it. The wait learns the clock's pace from what it sees and sleeps accordingly.
#include <functional>

#include "core/speaker_tags/reader.hpp"

namespace vornu::speaker_tags {

class SessionClockWait {
 public:
  using SteadyWait = std::function<StopWaitResult(ReaderClock::time_point until)>;

  SessionClockWait(std::function<double()> session_clock, SteadyWait wait,
                   std::function<ReaderClock::time_point()> steady_now = ReaderClock::now);

  // The request or the closed channel as soon as either is there; else returns once the session
  // clock has reached `until`.
  StopWaitResult operator()(double until);

  // Session seconds per steady second, as last measured (1 until then).
  double pace() const { return pace_; }

 private:
  std::function<double()> session_clock_;
  SteadyWait wait_;
  std::function<ReaderClock::time_point()> steady_now_;
  double pace_ = 1.0;
};

}  // namespace vornu::speaker_tags

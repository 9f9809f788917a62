#include "core/speaker_tags/session_clock_wait.hpp"

#include <algorithm>
#include <cmath>

namespace vornu::speaker_tags {

namespace {

// The longest sleep without looking at the session clock again: a clock that stood still while
// measured (a test's) is looked at this often. The shortest keeps a fast clock from spinning.
constexpr double longest_slice = 0.5;
constexpr double shortest_slice = 0.001;
// Slices shorter than this measure scheduling more than the clock's pace.
constexpr double shortest_measure = 0.002;
constexpr double slowest_pace = 1.0 / 64.0;
constexpr double fastest_pace = 1024.0;

}  // namespace

SessionClockWait::SessionClockWait(std::function<double()> session_clock, SteadyWait wait,
                                   std::function<ReaderClock::time_point()> steady_now)
    : session_clock_(std::move(session_clock)), wait_(std::move(wait)), steady_now_(std::move(steady_now)) {}

StopWaitResult SessionClockWait::operator()(double until) {
  for (;;) {
    const double was = session_clock_();
    const double left = until - was;
    const auto slept_from = steady_now_();
    const double slice = left > 0 && std::isfinite(left) ? std::clamp(left / pace_, shortest_slice, longest_slice)
                                                         : 0.0;
    // Rounded up, so that a clock at the steady pace is not left a nanosecond short.
    auto got = wait_(slept_from + std::chrono::ceil<ReaderClock::duration>(std::chrono::duration<double>(slice)));
    if (!std::holds_alternative<std::monostate>(got) || !(left > 0)) return got;
    const double is = session_clock_();
    const double slept = std::chrono::duration<double>(steady_now_() - slept_from).count();
    if (slept >= shortest_measure && is >= was) pace_ = std::clamp((is - was) / slept, slowest_pace, fastest_pace);
    if (!(is < until)) return got;
  }
}

}  // namespace vornu::speaker_tags

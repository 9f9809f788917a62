/*
 * Gives code under test a wall time and a monotonic time, both guarded by one mutex so that
 * threads can read them while a test moves them.
 */
#pragma once
// A clock that moves only when told.
#include <mutex>

#include "core/base/clock.hpp"

namespace vornu::testing {

class TestClock final : public Clock {
 public:
  TestClock() : utc_(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + std::chrono::hours(9)) {}
  UtcTime utc_now() const override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  MonoTime monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    utc_ += d;
    mono_ += d;
  }
  // Moves the wall time alone, as when the system clock is set; durations measured on mono_ do not
  // change.
  void step_wall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    utc_ += d;
  }

 private:
  mutable std::mutex mutex_;
  UtcTime utc_;
  MonoTime mono_{std::chrono::hours(1)};
};

}  // namespace vornu::testing

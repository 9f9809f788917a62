#pragma once
// The clock of a program that captures from the simulated audio system: the capture layer places
// packets by the simulated system's monotonic time, so everything that compares instants with
// them must read that time too. UTC is the machine's, shifted when a test asks.
#include <chrono>
#include <memory>
#include <mutex>

#include "core/base/clock.hpp"
#include "platform/audio/sim/sim_audio.hpp"

namespace vornu::platform::audio::sim {

class SimClock final : public Clock {
 public:
  explicit SimClock(std::shared_ptr<SimAudioSystem> s) : sim_(std::move(s)) {}
  UtcTime utc_now() const override {
    std::lock_guard lk(m_);
    return SystemClock{}.utc_now() + utc_shift_;
  }
  MonoTime monotonic_now() const override { return sim_->now(); }
  void shift_utc(std::chrono::nanoseconds d) {
    std::lock_guard lk(m_);
    utc_shift_ += d;
  }

 private:
  std::shared_ptr<SimAudioSystem> sim_;
  mutable std::mutex m_;
  std::chrono::nanoseconds utc_shift_{0};
};

}  // namespace vornu::platform::audio::sim

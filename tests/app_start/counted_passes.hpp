#pragma once
// Counts the detection passes the started program runs, so that a test waits for the passes
// that follow a change rather than for a stretch of time. Declare it before the StartedApp:
// it must be in place before the tick starts and outlive it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/shell/services.hpp"

namespace vornu::testing {

class CountedPasses {
 public:
  CountedPasses() : saved_(app::detection_pass()) {
    app::detection_pass() = [this, inner = saved_](shell::App a) {
      if (inner) inner(a);
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      changed_.notify_all();
    };
  }
  ~CountedPasses() { app::detection_pass() = saved_; }
  CountedPasses(const CountedPasses&) = delete;
  CountedPasses& operator=(const CountedPasses&) = delete;

  // Waits until `n` more passes have run to their end; a pass already under way counts, so
  // two passes make sure that one whole pass saw what the test changed before the call.
  bool wait(int n = 2, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    const long target = count_ + n;
    return changed_.wait_for(lock, limit, [&] { return count_ >= target; });
  }

 private:
  std::function<void(shell::App)> saved_;
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;
};

}  // namespace vornu::testing

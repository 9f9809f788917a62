#pragma once
// Waits for what another thread makes true. The limit is generous because a failure costs only
// time, while a tight limit fails good runs on a loaded two-core machine.
#include <chrono>
#include <thread>

namespace vornu::testing {

template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace vornu::testing

#pragma once
// One running instance per user: an exclusive lock on "<identifier>.lock" in the runtime
// folder, and the first instance listening on "<identifier>.sock" there. A second start sends
// its arguments and folder and ends once the first has taken them; while the first is ending
// it is told nothing and waits for the lock, so it becomes the next instance. The first only
// listens to peers of its own user.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance_handover.hpp"

namespace vornu::shell::headless {

using platform::HandOver;
using platform::SingleInstanceTimes;

// Comes with each hand-over. `taken()` once the running instance has the hand-over in hand
// (its main thread runs it); dropped without it, the second start is told nothing.
class HandOverReceipt {
 public:
  struct State;
  explicit HandOverReceipt(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HandOverReceipt(const HandOverReceipt&) = delete;
  HandOverReceipt& operator=(const HandOverReceipt&) = delete;
  ~HandOverReceipt();
  void taken();

 private:
  std::shared_ptr<State> state_;
};

class SingleInstance {
 public:
  enum class Outcome { First, HandedOver };
  // Runs on the listener thread; must not wait for the main thread.
  using Receiver = std::function<void(HandOver, std::shared_ptr<HandOverReceipt>)>;

  // First: holds the lock and listens. HandedOver: the running instance took the arguments.
  // An error: neither worked.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> acquire(
      const std::filesystem::path& dir, const std::string& identifier, const HandOver& self, Receiver receiver,
      SingleInstanceTimes times = {});

  // No second start is served from here on; those not taken yet are let go, and try the lock
  // again. The lock stays until destruction.
  void stop_listening();
  ~SingleInstance();

  struct Server;

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  std::unique_ptr<Server> server_;
};

}  // namespace vornu::shell::headless

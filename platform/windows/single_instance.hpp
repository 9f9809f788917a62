#pragma once
// One running instance per user and session on Windows: a named mutex held by the first
// instance, which listens on a named pipe. A second start sends its arguments and folder over
// the pipe and ends once the first has taken them; while the first is ending it waits for the
// mutex, so it becomes the next instance. Both ends check that the other runs as this user, and
// the pipe admits this user only and no remote clients. The pipe's name is random and told
// through a block in the session's own namespace, beside the mutex: another user can neither
// take the name first nor stop the program from starting, and two sessions of one user each
// have their instance.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/single_instance_handover.hpp"

namespace vornu::platform::windows {

using platform::HandOver;
using platform::SingleInstanceTimes;

// Comes with each hand-over: `taken()` once the running instance has it in hand; dropped
// without it, the second start is told nothing.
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

// Whom a second start trusts with its arguments: the user a process runs as, as a SID text.
// Tests replace it to play a server of another user.
using ProcessUser = std::function<std::optional<std::wstring>(unsigned long pid)>;

class SingleInstance {
 public:
  enum class Outcome { First, HandedOver };
  // Runs on the listener thread; must not wait for the main thread.
  using Receiver = std::function<void(HandOver, std::shared_ptr<HandOverReceipt>)>;

  // The mutex and pipe are named after `identifier` and the user's SID. The mutex belongs to
  // the calling thread: call it from the thread that lives as long as the instance (the main one).
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> acquire(
      const std::string& identifier, const HandOver& self, Receiver receiver, SingleInstanceTimes times = {},
      ProcessUser user_of_process = {});

  // The names of this user's instance of `identifier` in this logon session: the mutex and the
  // shared block where the running instance tells its pipe's name. The pipe's own name ends in a
  // random part, so that no other user can make it first.
  struct Names {
    std::wstring mutex;
    std::wstring published;
    std::wstring pipe_prefix;
  };
  static std::optional<Names> names(const std::string& identifier);
  // The pipe the running instance published; none when none is (or it is not one of ours).
  static std::optional<std::wstring> published_pipe(const std::string& identifier);

  void stop_listening();
  ~SingleInstance();

  struct Server;

 private:
  SingleInstance() = default;
  void* mutex_ = nullptr;
  std::unique_ptr<Server> server_;
};

}  // namespace vornu::platform::windows

#pragma once
// One running instance per user: an exclusive lock on "<identifier>.lock" in the runtime
// folder, and the first instance listening on "<identifier>.sock" there. A second start sends
// its arguments and folder and ends; the first only listens to peers of its own user.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vornu::shell::headless {

struct HandOver {
  std::vector<std::string> args;
  std::filesystem::path cwd;
};

class SingleInstance {
 public:
  enum class Outcome { First, HandedOver };
  using Receiver = std::function<void(HandOver)>;

  // First: holds the lock and listens (the receiver runs on the listener thread). HandedOver:
  // another instance took the arguments. An error: neither worked.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> acquire(
      const std::filesystem::path& dir, const std::string& identifier, const HandOver& self, Receiver receiver);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  void listen_loop();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Receiver receiver_;
  std::thread thread_;
};

}  // namespace vornu::shell::headless

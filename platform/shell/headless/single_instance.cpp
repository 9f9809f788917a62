#include "platform/shell/headless/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/runtime/thread.hpp"

namespace vornu::shell::headless {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::string_view kTarget = "vornu::shell";

std::string err_text(int e) { return std::strerror(e); }

bool fill_address(sockaddr_un& addr, const std::filesystem::path& p) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Up to the first line feed, at most kMaxMessage bytes.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path, const HandOver& self) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return std::unexpected("the socket path is too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(err_text(errno));
  set_timeouts(fd, 5);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected("cannot reach the running instance: " + err_text(e));
  }
  nlohmann::json msg{{"args", self.args}, {"cwd", self.cwd.string()}};
  bool ok = write_all(fd, msg.dump() + "\n");
  auto reply = ok ? read_line(fd) : std::nullopt;
  ::close(fd);
  if (!reply || *reply != "ok") return std::unexpected("the running instance did not take the arguments");
  return {};
}

}  // namespace

std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, const std::string& identifier, const HandOver& self, Receiver receiver) {
  auto lock_path = dir / (identifier + ".lock");
  auto socket_path = dir / (identifier + ".sock");
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected("cannot open " + lock_path.string() + ": " + err_text(errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock);
    if (e != EWOULDBLOCK) return std::unexpected("cannot lock " + lock_path.string() + ": " + err_text(e));
    // The first instance may hold the lock a moment before it listens.
    std::expected<void, std::string> sent;
    for (int attempt = 0; attempt < 50; ++attempt) {
      sent = hand_over(socket_path, self);
      if (sent) break;
      ::usleep(20000);
    }
    if (!sent) return std::unexpected(sent.error());
    return std::pair{Outcome::HandedOver, std::unique_ptr<SingleInstance>()};
  }
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->lock_fd_ = lock;
  si->socket_path_ = socket_path;
  si->receiver_ = std::move(receiver);
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return std::unexpected("the socket path is too long");
  ::unlink(socket_path.c_str());  // left by an instance that ended without tidying up
  si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (si->listen_fd_ < 0) return std::unexpected(err_text(errno));
  mode_t old = ::umask(0177);
  int bound = ::bind(si->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(si->listen_fd_, 8) != 0)
    return std::unexpected("cannot listen on " + socket_path.string() + ": " + err_text(errno));
  if (::pipe2(si->stop_pipe_, O_CLOEXEC) != 0) return std::unexpected(err_text(errno));
  SingleInstance* raw = si.get();
  si->thread_ = rt::spawn_thread("vornu-single-instance", [raw] { raw->listen_loop(); });
  return std::pair{Outcome::First, std::move(si)};
}

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, "single instance: the listener stopped: {}", err_text(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    set_timeouts(fd, 2);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      log::warn(kTarget, "single instance: refused a start of another user (uid {})", cred.uid);
      ::close(fd);
      continue;
    }
    auto line = read_line(fd);
    HandOver h;
    bool ok = false;
    if (line) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("cwd") && j["cwd"].is_string()) {
        ok = true;
        for (const auto& a : j["args"]) {
          if (!a.is_string()) ok = false;
          else h.args.push_back(a.get<std::string>());
        }
        h.cwd = j["cwd"].get<std::string>();
      }
    }
    if (ok) {
      write_all(fd, "ok\n");
      receiver_(std::move(h));
    } else {
      log::warn(kTarget, "single instance: a second start sent an unreadable message");
    }
    ::close(fd);
  }
}

SingleInstance::~SingleInstance() {
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace vornu::shell::headless

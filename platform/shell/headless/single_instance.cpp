/*
 * Settles by an flock which of several starts becomes the running instance, and lets the others
 * pass it their arguments over a Unix socket. acquire() either wins the lock and starts a Server
 * thread, or keeps calling hand_over_once() and trying the lock until the time runs out. In the
 * running instance, run() polls the peers, take_message() gives a parsed message to the receiver,
 * and the receipt's outcome comes back through a wake pipe to settle(), which replies or hangs up.
 * Peers and open hand-overs belong to the listener thread; other threads touch only the atomic
 * outcome and the mutex-guarded wake end.
 */
#include "platform/shell/headless/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/random.hpp"
#include "core/runtime/thread.hpp"

namespace vornu::shell::headless {

// The write end of the listener's wake pipe, for receipts settled on other threads; closed
// (-1) once the listener has stopped, which receipts may outlive.
struct ListenerWake {
  std::mutex m;
  int fd = -1;
  void ring() {
    // Held across the write as well as the check, so stop() cannot close the pipe, and the number
    // be reused for another file, between the two.
    std::lock_guard lock(m);
    if (fd < 0) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);  // a full pipe has woken the listener already
  }
};

struct HandOverReceipt::State {
  std::string id;              // the second start's own, repeated on each attempt; may be empty
  std::atomic<int> outcome{0};  // 0 open, 1 taken, 2 let go
  std::shared_ptr<ListenerWake> wake;
  void settle(int to) {
    int open = 0;
    // Only the move away from 0 succeeds, so the first outcome stands. After taken() has stored 1,
    // the destructor's settle(2) changes nothing and rings nothing.
    if (outcome.compare_exchange_strong(open, to)) wake->ring();
  }
};

void HandOverReceipt::taken() { state_->settle(1); }
HandOverReceipt::~HandOverReceipt() { state_->settle(2); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kMaxPeers = 32;
constexpr std::size_t kRememberedIds = 256;
constexpr std::string_view kTarget = "vornu::shell";

std::string err_text(int e) { return std::strerror(e); }

bool fill_address(sockaddr_un& addr, const std::filesystem::path& p) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string s = p.string();
  // The equal case is refused too, because the path needs a terminating zero, which the memset
  // supplies. With a 108-byte sun_path the longest path is 107 bytes.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

int millis_until(Clock::time_point t) {
  // The cast drops the fraction, so one is added to keep poll from waking just before the
  // deadline: 2.4 ms left gives 3. A time long past is clamped to 0, since poll takes a negative
  // timeout as no limit.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000));
}

std::string random_id() {
  if (auto id = secure_random_hex(16)) return *id;
  // Without the system's randomness, the pid and the clock still tell attempts of two starts apart.
  return fmt::format("{:016x}{:016x}", static_cast<unsigned long long>(Clock::now().time_since_epoch().count()),
                     static_cast<unsigned long long>(::getpid()));
}

enum class Answer { Taken, Unreachable, NotTaken };

// One attempt, over by `until`.
Answer hand_over_once(const std::filesystem::path& socket_path, std::string_view message, Clock::time_point until) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return Answer::Unreachable;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // At least 1, because a zero SO_SNDTIMEO means no time limit. For example, 1500 ms becomes 1 s
  // and 500000 µs.
  if (fd < 0) return Answer::Unreachable;
  // A listener with a full backlog makes connect wait; no longer than the attempt.
  int ms = std::max(millis_until(until), 1);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Answer::Unreachable;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Works out the remaining time afresh after each interruption, so signals cannot stretch the
  // attempt. An error or hang-up also counts as ready; the send or recv that follows then reports
  // it.
  auto wait_for = [&](short events) {
    for (;;) {
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, millis_until(until));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  };
  std::string_view left = message;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a listener that has gone into an error return; without it SIGPIPE could
    // end this process. A partial send only shortens `left`, and the two empty branches below go
    // round again.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && errno == EAGAIN && wait_for(POLLOUT)) {
    } else {
      ::close(fd);
      return Answer::NotTaken;
    }
  }
  std::string reply;
  for (;;) {
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      // The reply may come in pieces, such as "o" and then "k\n", so reading goes on to the
      // newline. The size limit ends it for a peer that sends something else without one.
      if (reply.find('\n') != std::string::npos || reply.size() > 8) break;
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && errno == EAGAIN && wait_for(POLLIN)) {
    } else {
      break;
    }
  }
  ::close(fd);
  // A connection closed without a reply, or a timeout, ends here as NotTaken. The message may
  // still have arrived, which is why the caller repeats it under the same id.
  return reply == "ok\n" ? Answer::Taken : Answer::NotTaken;
}

}  // namespace

// Serves every peer from one thread without blocking on any: each must send its whole message
// within the limit, and then waits, apart from the others, until the main thread takes it.
struct SingleInstance::Server {
  // A peer is first read from, with `waiting` null and the deadline running, and then waits with
  // `waiting` set and no deadline. A dropped one has fd -1 and stays in the vector until run()
  // erases it, so that indexes hold during a pass.
  struct Peer {
    int fd = -1;
    Clock::time_point deadline;
    std::string buf;
    std::shared_ptr<HandOverReceipt::State> waiting;  // the hand-over it waits for
  };

  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  int wake_pipe[2] = {-1, -1};
  std::shared_ptr<ListenerWake> wake = std::make_shared<ListenerWake>();
  std::filesystem::path socket_path;
  Receiver receiver;
  SingleInstanceTimes times;
  std::thread thread;
  bool stopped = false;

  std::vector<Peer> peers;
  std::vector<std::shared_ptr<HandOverReceipt::State>> open;  // given to the receiver, not settled
  std::deque<std::string> taken_ids;                          // the latest taken, for repeats

  static void drop(Peer& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }
  static void answer(Peer& p, bool taken) {
    // The reply must not block the listener, and its result can be ignored: a start that misses it
    // tries again and is recognised by its id in `taken_ids`.
    if (taken) (void)::send(p.fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
    drop(p);
  }

  void accept_peers() {
    // Takes connections until accept4 fails, normally because none is left on the non-blocking
    // socket, or until the table is full. Later ones stay in the kernel's backlog until a place is
    // free.
    while (peers.size() < kMaxPeers) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        log::warn(kTarget, "single instance: refused a start of another user (uid {})", cred.uid);
        ::close(fd);
        continue;
      }
      peers.push_back(Peer{fd, Clock::now() + times.message_limit, {}, nullptr});
    }
  }

  void take_message(Peer& p, std::string_view text) {
    auto r = platform::read_hand_over_message(text);
    if (!r) {
      log::warn(kTarget, "single instance: a second start sent an unreadable message");
      drop(p);
      return;
    }
    // An id already taken gets its "ok" at once and one still open shares that state, so neither
    // reaches the receiver twice. An empty id cannot be matched and counts as new each time.
    if (!r->id.empty()) {
      if (std::find(taken_ids.begin(), taken_ids.end(), r->id) != taken_ids.end()) {
        answer(p, true);
        return;
      }
      for (auto& s : open)
        if (s->id == r->id) {
          p.waiting = s;  // an attempt again while the first one waits: one hand-over
          return;
        }
    }
    auto state = std::make_shared<HandOverReceipt::State>();
    state->id = r->id;
    state->wake = wake;
    open.push_back(state);
    p.waiting = state;
    try {
      receiver(std::move(r->hand_over), std::make_shared<HandOverReceipt>(state));
    } catch (const std::exception& e) {
      // The peer needs no clean-up here. Once the last reference to the receipt is gone its
      // destructor settles it as let go and wakes the loop, and the peer is closed without a
      // reply.
      log::warn(kTarget, "single instance: a hand-over was not taken: {}", e.what());
    }
  }

  void read_peer(Peer& p) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Zero means the peer closed before sending a newline; a partial message is not used.
      if (n <= 0) {
        drop(p);
        return;
      }
      p.buf.append(buf, static_cast<std::size_t>(n));
      // One connection carries one message: whatever follows the first newline is thrown away.
      if (auto nl = p.buf.find('\n'); nl != std::string::npos) {
        std::string text = p.buf.substr(0, nl);
        p.buf.clear();
        take_message(p, text);
        return;
      }
      if (p.buf.size() > kMaxMessage) {
        log::warn(kTarget, "single instance: a second start sent too long a message");
        drop(p);
        return;
      }
    }
  }

  // Answers the peers whose hand-over the main thread took or let go.
  void settle() {
    for (auto& s : open) {
      int outcome = s->outcome.load();
      if (outcome == 0) continue;
      if (outcome == 1 && !s->id.empty()) {
        taken_ids.push_back(s->id);
        // The 257th id pushes out the oldest, which keeps the list bounded in a long-running
        // instance.
        if (taken_ids.size() > kRememberedIds) taken_ids.pop_front();
      }
      // Several peers can share one state, when a start connected again while its earlier
      // connection was still waiting.
      for (auto& p : peers)
        if (p.waiting == s && p.fd >= 0) answer(p, outcome == 1);
    }
    std::erase_if(open, [](const auto& s) { return s->outcome.load() != 0; });
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      const bool accepting = peers.size() < kMaxPeers;
      fds.clear();
      fds.push_back({stop_pipe[0], POLLIN, 0});
      fds.push_back({wake_pipe[0], POLLIN, 0});
      // With the table full the entry is -1, which poll ignores, so pending connections do not
      // make the loop spin. The entry stays in place to keep the peers at index 3 onwards.
      fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
      std::optional<Clock::time_point> next;
      for (auto& p : peers) {
        // One that waits is only watched for hanging up.
        fds.push_back({p.fd, static_cast<short>(p.waiting ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
        if (!p.waiting && (!next || p.deadline < *next)) next = p.deadline;
      }
      int r = ::poll(fds.data(), fds.size(), next ? millis_until(*next) : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        log::warn(kTarget, "single instance: the listener stopped: {}", err_text(errno));
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents) {
        // The pipe is emptied before settle() looks at the outcomes. Emptied afterwards, it could
        // lose the byte for an outcome settle() had not yet seen, and the poll might then sleep
        // on.
        char drain[64];
        while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
      }
      settle();
      const auto now = Clock::now();
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        // Entry 3 + i belongs to peer i only while the vector is unchanged since the poll, so
        // erasing and accepting come after this loop.
        short ev = fds[3 + i].revents;
        if (p.fd < 0) continue;
        if (p.waiting) {
          if (ev & (POLLHUP | POLLERR | POLLRDHUP)) drop(p);  // its hand-over stays given
          continue;
        }
        if (ev) read_peer(p);
        // Checked after reading, so a message completed in this pass still counts. The deadline
        // runs from the accept and is not extended by further bytes.
        if (p.fd >= 0 && !p.waiting && now >= p.deadline) {
          log::warn(kTarget, "single instance: a second start did not send its message in time");
          drop(p);
        }
      }
      std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
      if (accepting && (fds[2].revents & POLLIN)) accept_peers();
    }
    // What the main thread took before it stopped is still answered; the rest is let go.
    settle();
    for (auto& p : peers) drop(p);
    peers.clear();
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    // The thread is joined before any descriptor it polls is closed. stop() must therefore not be
    // called from the receiver, which runs on that thread and cannot join itself.
    if (thread.joinable()) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(stop_pipe[1], &c, 1);
      thread.join();
    }
    {
      std::lock_guard lock(wake->m);
      wake->fd = -1;
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
      listen_fd = -1;
    }
    for (int* pair : {stop_pipe, wake_pipe})
      for (int i = 0; i < 2; ++i)
        if (pair[i] >= 0) {
          ::close(pair[i]);
          pair[i] = -1;
        }
  }
  ~Server() { stop(); }
};

std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir, const std::string& identifier, const HandOver& self, Receiver receiver,
    SingleInstanceTimes times) {
  // The lock file is left in place at the end: were it deleted, two starts could each lock a
  // different file of the same name.
  auto lock_path = dir / (identifier + ".lock");
  auto socket_path = dir / (identifier + ".sock");
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected("cannot open " + lock_path.string() + ": " + err_text(errno));
  // While another holds the lock, hand over to it; it may be starting (not listening yet) or
  // ending (not listening any more), so try the lock again between attempts. Every attempt
  // carries the same id, so the running instance takes the hand-over once.
  const auto give_up = Clock::now() + times.give_up;
  std::optional<std::string> message;
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) break;
    // Saved because close() and building the error text may change errno.
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(lock);
      return std::unexpected("cannot lock " + lock_path.string() + ": " + err_text(e));
    }
    if (!message) message = platform::hand_over_message(self, random_id());
    // An attempt ends at the earlier of the two limits: with 300 ms left overall and a reply wait
    // of 1000 ms, it gets 300 ms.
    auto answer = hand_over_once(socket_path, *message, std::min(give_up, Clock::now() + times.reply_wait));
    if (answer == Answer::Taken) {
      ::close(lock);
      return std::pair{Outcome::HandedOver, std::unique_ptr<SingleInstance>()};
    }
    // Tested after the attempt, so even a very short limit allows one try.
    if (Clock::now() >= give_up) {
      ::close(lock);
      return std::unexpected(answer == Answer::Unreachable ? std::string("cannot reach the running instance")
                                                           : std::string("the running instance did not take the arguments"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Declared before `server`, so on an error return the server is destroyed first and its socket
  // removed while `si` still holds the lock.
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->lock_fd_ = lock;
  auto server = std::make_unique<Server>();
  server->socket_path = socket_path;
  server->receiver = std::move(receiver);
  server->times = times;
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return std::unexpected("the socket path is too long");
  ::unlink(socket_path.c_str());  // left by an instance that ended without tidying up
  server->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->listen_fd < 0) return std::unexpected(err_text(errno));
  // Masking 0177 leaves the socket file at most mode 0600 from the moment bind creates it. The
  // mask belongs to the whole process, so it is restored straight after.
  mode_t old = ::umask(0177);
  int bound = ::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(server->listen_fd, 16) != 0)
    return std::unexpected("cannot listen on " + socket_path.string() + ": " + err_text(errno));
  // The wake pipe is non-blocking at both ends: ring() must not stall while holding its mutex, and
  // the draining read must stop when the pipe is empty.
  if (::pipe2(server->stop_pipe, O_CLOEXEC) != 0 || ::pipe2(server->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(err_text(errno));
  server->wake->fd = server->wake_pipe[1];
  // The pointer stays valid when the unique_ptr moves into `si`, and the Server's destructor joins
  // the thread before the object goes.
  Server* raw = server.get();
  server->thread = rt::spawn_thread("vornu-single-instance", [raw] { raw->run(); });
  si->server_ = std::move(server);
  return std::pair{Outcome::First, std::move(si)};
}

void SingleInstance::stop_listening() {
  if (server_) server_->stop();
}

// In the reverse order a waiting start could take the lock and bind its own socket, which this
// instance's unlink would then remove.
SingleInstance::~SingleInstance() {
  server_.reset();  // the socket goes while the lock is still held
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace vornu::shell::headless

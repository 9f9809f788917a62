// One instance per user: hand-overs taken only by a running loop, a start during the exit that
// becomes the next instance, bytes that are not UTF-8, and peers that are slow or try again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/shell/headless/single_instance.hpp"
#include "support/shell_control.hpp"

namespace vornu::shell {
namespace {

using namespace std::chrono_literals;
using headless::HandOver;
using headless::HandOverReceipt;
using headless::SingleInstance;
using testing::eventually;
using testing::ShellControl;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vornu_single_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

json::Value plugins() { return json::parse(R"({"deep-link":{"desktop":{"schemes":["vornu"]}}})").value(); }

headless::Options options(const TempDir& t, std::vector<std::string> args = {"/opt/vornu/vornu"}) {
  headless::Options o;
  o.args = std::move(args);
  o.cwd = "/home/someone";
  o.runtime_dir = t.path;
  o.local_data_base = t.path / "local";
  o.roaming_data_base = t.path / "roaming";
  o.handle_signals = false;
  return o;
}

// What one instance saw: the hand-overs of second starts and the links its listener got.
struct Seen {
  std::mutex m;
  std::vector<std::vector<std::string>> seconds;  // args, then the folder
  std::vector<std::string> links;
  std::size_t second_count() {
    std::lock_guard lock(m);
    return seconds.size();
  }
  std::vector<std::string> link_list() {
    std::lock_guard lock(m);
    return links;
  }
};

// A single-instance application with a window "main", whose setup registers a link listener.
Builder instance_builder(Seen& seen) {
  Builder b;
  b.single_instance = true;
  b.link_scheme = true;
  b.on_second_instance = [&seen](App, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::lock_guard lock(seen.m);
    seen.seconds.push_back(args);
    seen.seconds.back().push_back(cwd.string());
  };
  b.setup = [&seen](App app) -> Result<> {
    app->link_scheme().on_open_url([&seen](const std::vector<url::Url>& u) {
      std::lock_guard lock(seen.m);
      seen.links.push_back(u.at(0).href());
    });
    WindowOptions w;
    w.label = "main";
    auto r = app->create_window(std::move(w));
    if (!r) return std::unexpected(r.error());
    return {};
  };
  return b;
}

int connect_to(const std::filesystem::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer answers to `message` within `wait`: "ok\n", or empty once it closed.
std::string send_and_read(const std::filesystem::path& sock, std::string_view message, std::chrono::seconds wait = 20s) {
  int fd = connect_to(sock);
  if (fd < 0) return "(no connection)";
  timeval tv{static_cast<long>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[16];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? "(no answer)" : reply;
}

// Each way the running instance's end meets a second start: the start comes while the exit
// runs, or its hand-over waits behind an exit that a busy main thread has not run yet.
// Either way the start is not told it was taken; it waits for the lock, becomes the next
// instance and opens its own link. The ending instance never sees it.
TEST(SingleInstance, AStartDuringTheExitBecomesTheNextInstanceAndOpensItsLink) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "behind a busy main thread" : "during the exit");
    TempDir t;
    Seen first_seen, next_seen;
    std::promise<void> exiting, busy;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    App first_app;
    Builder b = instance_builder(first_seen);
    if (queued)
      b.on_window_event = [&, released](Window&, const WindowEvent& e) {
        if (e.kind() != WindowEvent::Kind::Focused) return;
        busy.set_value();
        released.wait();
      };
    auto first = std::make_unique<ShellControl>(
        std::move(b), testing::shell_test_context(nullptr, plugins()), options(t),
        [&, queued, released](App, const RunEvent& e) {
          if (queued || e.kind() != RunEvent::Kind::Exit) return;
          exiting.set_value();
          released.wait();
        });
    ASSERT_TRUE(first->built()) << first->build_error()->text;
    first_app = first->app();
    std::thread busy_thread;
    if (queued) {
      busy_thread = std::thread([&] { (void)(*first)->fire_window_event("main", WindowEvent::Kind::Focused); });
      busy.get_future().wait();
      first_app->exit(0);  // queued first: the loop ends before it reaches the hand-over
    } else {
      first_app->exit(0);
      exiting.get_future().wait();
    }

    std::unique_ptr<ShellControl> next;
    std::thread starting([&] {
      next = std::make_unique<ShellControl>(instance_builder(next_seen), testing::shell_test_context(nullptr, plugins()),
                                            options(t, {"/opt/vornu/vornu", "vornu://auth?code=late"}));
    });
    // Time for the start to reach the running instance; if it comes later it meets no
    // listener at all, which must end the same way.
    std::this_thread::sleep_for(300ms);
    release.set_value();
    starting.join();
    if (busy_thread.joinable()) busy_thread.join();
    EXPECT_EQ(first->wait_exit(20s), 0);
    first.reset();
    ASSERT_TRUE(next->built()) << next->build_error()->text;  // not handed over
    EXPECT_TRUE(eventually([&] { return next_seen.link_list().size() == 1; }, 20s));
    EXPECT_EQ(next_seen.link_list(), std::vector<std::string>{"vornu://auth?code=late"});
    EXPECT_EQ(first_seen.second_count(), 0u);
    EXPECT_TRUE(first_seen.link_list().empty());
    // The next instance serves second starts in its turn.
    Seen unused;
    Builder again = instance_builder(unused);
    auto r = headless::build(std::move(again), testing::shell_test_context(nullptr, plugins()), options(t));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().handed_over) << r.error().text;
  }
}

TEST(SingleInstance, ArgumentsAndFolderThatAreNotUtf8ArriveWithoutAbort) {
  TempDir t;
  Seen seen;
  ShellControl first(instance_builder(seen), testing::shell_test_context(nullptr, plugins()), options(t));
  ASSERT_TRUE(first.built()) << first.build_error()->text;
  // A raw message with such bytes is refused as unreadable, and the listener goes on.
  EXPECT_EQ(send_and_read(t.path / "com.kestranlabs.vornu.sock", "{\"args\":[\"caf\xe9\"],\"cwd\":\"/\"}\n"), "");

  Seen unused;
  auto o = options(t, {"/opt/vornu/vornu", "caf\xe9", "\xff\xfe/x"});
  o.cwd = "/home/d\xe9j\xe0";
  auto r = headless::build(instance_builder(unused), testing::shell_test_context(nullptr, plugins()), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().handed_over) << r.error().text;
  ASSERT_TRUE(eventually([&] { return seen.second_count() == 1; }));
  std::lock_guard lock(seen.m);
  // Each byte that is not UTF-8 arrives as U+FFFD; the rest as it was.
  EXPECT_EQ(seen.seconds[0], (std::vector<std::string>{"/opt/vornu/vornu", "caf\uFFFD", "\uFFFD\uFFFD/x",
                                                        "/home/d\uFFFDj\uFFFD"}));
}

// The facility itself: a receiver that keeps each receipt, to take it when the test says.
struct Receipts {
  std::mutex m;
  std::vector<HandOver> got;
  std::vector<std::shared_ptr<HandOverReceipt>> held;
  bool take_at_once = true;
  SingleInstance::Receiver receiver() {
    return [this](HandOver h, std::shared_ptr<HandOverReceipt> r) {
      std::lock_guard lock(m);
      got.push_back(std::move(h));
      if (take_at_once) r->taken();
      else held.push_back(std::move(r));
    };
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return got.size();
  }
};

TEST(SingleInstance, ASlowPeerHoldsNoOtherStartAndEachHandOverArrivesOnce) {
  TempDir t;
  const auto sock = t.path / "app.sock";
  const HandOver self{{"/opt/vornu/vornu"}, "/"};
  const HandOver second{{"/opt/vornu/vornu", "vornu://auth?code=1"}, "/home/someone"};

  {
    SCOPED_TRACE("slow peers");
    Receipts receipts;
    // A limit far beyond the test's own bounds: only serving peers apart lets the start through.
    auto first = SingleInstance::acquire(t.path, "app", self, receipts.receiver(), {.message_limit = 120s});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->first, SingleInstance::Outcome::First);
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
      int fd = connect_to(sock);
      ASSERT_GE(fd, 0);
      (void)::send(fd, "{\"args\":", 8, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
    auto r = SingleInstance::acquire(t.path, "app", second, nullptr, {.give_up = 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first, SingleInstance::Outcome::HandedOver);
    ASSERT_EQ(receipts.count(), 1u);
    EXPECT_EQ(receipts.got[0].args, second.args);
    EXPECT_EQ(receipts.got[0].cwd, second.cwd);
    // The slow ones are still connected, waiting for the rest of their messages.
    for (int fd : slow) {
      char c;
      EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1);
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
    }
  }
  {
    SCOPED_TRACE("the limit holds for the whole message");
    Receipts receipts;
    auto first = SingleInstance::acquire(t.path, "app", self, receipts.receiver(), {.message_limit = 300ms});
    ASSERT_TRUE(first) << first.error();
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    // A byte every 20 ms never lets a receive wait long; the message as a whole is cut off.
    bool cut = false;
    for (int i = 0; i < 2000 && !cut; ++i) {
      cut = ::send(fd, " ", 1, MSG_NOSIGNAL) != 1;
      char c;
      if (!cut) cut = ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
    EXPECT_TRUE(cut) << "a peer that trickles bytes kept its connection for 40 s";
    EXPECT_EQ(receipts.count(), 0u);
  }
  {
    SCOPED_TRACE("attempts again while the main thread is busy");
    Receipts receipts;
    receipts.take_at_once = false;
    auto first = SingleInstance::acquire(t.path, "app", self, receipts.receiver());
    ASSERT_TRUE(first) << first.error();
    // The main thread takes the hand-over after a while; the start tries again every 50 ms
    // meanwhile, always with the same hand-over.
    std::thread main_thread([&] {
      ASSERT_TRUE(eventually([&] { return receipts.count() == 1; }, 20s));
      std::this_thread::sleep_for(1s);
      std::lock_guard lock(receipts.m);
      for (auto& h : receipts.held) h->taken();
    });
    auto r = SingleInstance::acquire(t.path, "app", second, nullptr, {.reply_wait = 50ms, .give_up = 60s});
    main_thread.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first, SingleInstance::Outcome::HandedOver);
    EXPECT_EQ(receipts.count(), 1u);

    // A hand-over already taken is answered again, and not given again.
    receipts.take_at_once = true;
    const std::string msg = "{\"id\":\"0123abcd\",\"args\":[\"/opt/vornu/vornu\"],\"cwd\":\"/\"}\n";
    EXPECT_EQ(send_and_read(sock, msg), "ok\n");
    EXPECT_EQ(send_and_read(sock, msg), "ok\n");
    EXPECT_EQ(receipts.count(), 2u);
    // One let go (the loop ended before it ran) is not answered: the start tries again.
    receipts.take_at_once = false;
    std::thread let_go([&] {
      ASSERT_TRUE(eventually([&] { return receipts.count() == 3; }, 20s));
      std::lock_guard lock(receipts.m);
      receipts.held.clear();
    });
    EXPECT_EQ(send_and_read(sock, "{\"id\":\"ffff\",\"args\":[],\"cwd\":\"/\"}\n"), "");
    let_go.join();
  }
}

}  // namespace
}  // namespace vornu::shell

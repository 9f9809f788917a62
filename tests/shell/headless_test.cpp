#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <sys/stat.h>

#include "core/runtime/runtime.hpp"
#include "support/shell_control.hpp"

namespace vornu::shell {
namespace {

using headless::Control;
using testing::eventually;
using testing::ShellControl;

json::Value plugins() {
  return json::parse(R"({"deep-link":{"desktop":{"schemes":["vornu"]}}})").value();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vornu_shell_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

headless::Options options(const TempDir& t) {
  headless::Options o;
  o.args = {"/opt/vornu/vornu"};
  o.runtime_dir = t.path;
  o.local_data_base = t.path / "local";
  o.roaming_data_base = t.path / "roaming";
  return o;
}

// A window "main" on the local start page, an invoke handler that answers a few commands.
Builder app_builder(std::vector<std::string>* calls = nullptr) {
  Builder b;
  b.invoke_handler = [calls](Invoke& inv) {
    if (calls) calls->push_back(inv.command);
    if (inv.command == "local_status") {
      if (inv.bytes) {
        inv.reply->resolve(json::Value(inv.bytes->size()));
        return true;
      }
      inv.reply->resolve(json::Value(json::Object{{"ok", json::Value(true)}}));
      return true;
    }
    if (inv.command == "bridge_captions_subscribe") {
      auto ch = inv.channel("channel");
      if (!ch) {
        inv.reply->reject(ch.error());
        return true;
      }
      (*ch)->send(json::Value("first"));
      (*ch)->send(json::Value(2));
      inv.reply->resolve(json::Value());
      return true;
    }
    if (inv.command == "bridge_state") {
      // Replies later, from another thread, as a command task does.
      std::thread([r = std::move(inv.reply)] { r->resolve(json::Value("late")); }).detach();
      return true;
    }
    return false;
  };
  b.setup = [](App app) -> Result<> {
    WindowOptions w;
    w.label = "main";
    w.title = "Vornu";
    w.inner_size = Size{1000, 720};
    w.init_script = InitScript{"window.vornuNative = {};", true};
    auto r = app->create_window(std::move(w));
    if (!r) return std::unexpected(r.error());
    return app->add_capability(Capability{"server-bridge", "", false, {"https://app.vornu.example/*"}, {"main"}, {},
                                          {"allow-bridge-state", "allow-bridge-captions-subscribe"}});
  };
  return b;
}

TEST(HeadlessShell, InvokeAdmitsByAclThenDispatches) {
  TempDir t;
  std::vector<std::string> calls;
  ShellControl shell(app_builder(&calls), testing::shell_test_context(nullptr, plugins()), options(t));
  ASSERT_TRUE(shell.built());
  auto state = shell->window_state("main");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->url, "http://vornu.localhost/index.html");
  EXPECT_EQ(state->init_script->text, "window.vornuNative = {};");

  auto ok = shell.invoke_as("main", "http://vornu.localhost/settings.html", "local_status");
  ASSERT_TRUE(ok.answered && ok.resolved);
  EXPECT_EQ(json::write(ok.value, json::Layout::Compact), R"({"ok":true})");

  struct Case {
    const char* url;
    const char* command;
    const char* rejection;
  } refused[] = {
      {"https://app.vornu.example/app", "local_status", "Command local_status not allowed by ACL"},
      {"https://app.vornu.example@evil.example/app", "bridge_state", "Command bridge_state not allowed by ACL"},
      {"http://vornu.localhost/index.html", "bridge_state", "Command bridge_state not allowed by ACL"},
      {"https://app.vornu.example/app", "Bridge_state", "Command Bridge_state not allowed by ACL"},
      // Granted, but no command of that name.
      {"http://vornu.localhost/index.html", "local_strings", "Command local_strings not found"},
  };
  for (const auto& c : refused) {
    auto r = shell.invoke_as("main", c.url, c.command);
    ASSERT_TRUE(r.answered) << c.command;
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.rejection, c.rejection);
  }
  // Refused calls never reached the program's handler.
  EXPECT_EQ(calls, (std::vector<std::string>{"local_status", "local_strings"}));

  auto raw = shell->invoke_bytes("main", "local_status", "\x01\x02", "http://vornu.localhost/index.html");
  ASSERT_TRUE(raw.resolved);
  EXPECT_EQ(json::write(raw.value, json::Layout::Compact), "2");

  auto late = shell.invoke_as("main", "https://app.vornu.example/app", "bridge_state");
  ASSERT_TRUE(late.answered && late.resolved);
  EXPECT_EQ(late.value.as_string(), "late");
}

TEST(HeadlessShell, ChannelsDeliverIndexedMessagesAndRefuseOtherTexts) {
  TempDir t;
  ShellControl shell(app_builder(), testing::shell_test_context(nullptr, plugins()), options(t));
  ASSERT_TRUE(shell.built());
  json::Value args(json::Object{{"channel", json::Value("__CHANNEL__:42")}});
  auto r = shell.invoke_as("main", "https://app.vornu.example/app", "bridge_captions_subscribe", args);
  ASSERT_TRUE(r.resolved) << r.rejection;
  ASSERT_TRUE(shell->wait_channel_messages(42, 2, std::chrono::seconds(5)));
  auto m = shell->channel_messages(42);
  EXPECT_EQ(json::write(m[0], json::Layout::Compact), R"({"index":0,"message":"first"})");
  EXPECT_EQ(json::write(m[1], json::Layout::Compact), R"({"index":1,"message":2})");
  for (const char* bad : {"42", "__CHANNEL__:", "__CHANNEL__:x1", "__channel__:1"}) {
    auto b = shell.invoke_as("main", "https://app.vornu.example/app", "bridge_captions_subscribe",
                             json::Value(json::Object{{"channel", json::Value(bad)}}));
    EXPECT_FALSE(b.resolved) << bad;
    EXPECT_TRUE(b.rejection.starts_with("invalid args `channel` for command `bridge_captions_subscribe`: ")) << b.rejection;
  }
  auto missing = shell.invoke_as("main", "https://app.vornu.example/app", "bridge_captions_subscribe");
  EXPECT_EQ(missing.rejection,
            "invalid args `channel` for command `bridge_captions_subscribe`: command bridge_captions_subscribe missing "
            "required key channel");
}

TEST(HeadlessShell, WindowRequestsQueriesAndHandlers) {
  TempDir t;
  Builder b;
  std::vector<std::string> loads;
  b.setup = [&loads](App app) -> Result<> {
    WindowOptions w;
    w.label = "main";
    w.visible = false;
    w.on_navigation = [](const url::Url& u) { return u.scheme() != "file"; };
    w.on_new_window = [](const url::Url&, const NewWindowFeatures&) { return false; };
    w.on_page_load = [&loads](Window&, const url::Url& u, PageLoad ev) {
      loads.push_back((ev == PageLoad::Started ? "start " : "end ") + u.href());
    };
    auto r = app->create_window(std::move(w));
    if (!r) return std::unexpected(r.error());
    return {};
  };
  ShellControl shell(std::move(b), testing::shell_test_context(), options(t));
  ASSERT_TRUE(shell.built());
  auto main = shell.app()->window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->is_visible().value());
  EXPECT_FALSE(main->is_focused().value());
  ASSERT_TRUE(main->unminimize() && main->show() && main->set_focus());
  EXPECT_TRUE(main->is_visible().value());
  EXPECT_TRUE(main->is_focused().value());
  ASSERT_TRUE(shell->minimize("main"));
  EXPECT_TRUE(main->is_minimized().value());
  EXPECT_FALSE(main->is_focused().value());

  ASSERT_TRUE(main->navigate(url::Url::parse("https://app.vornu.example/app").value()));
  EXPECT_EQ(main->url()->href(), "https://app.vornu.example/app");
  EXPECT_FALSE(shell->page_navigate("main", "file:///etc/passwd").value());
  EXPECT_EQ(main->url()->href(), "https://app.vornu.example/app");
  EXPECT_FALSE(shell->page_new_window("main", "https://app.vornu.example/x").value());
  EXPECT_EQ(loads, (std::vector<std::string>{"start http://vornu.localhost/index.html", "end http://vornu.localhost/index.html",
                                             "start https://app.vornu.example/app", "end https://app.vornu.example/app"}));
  // One window per label.
  WindowOptions again;
  again.label = "main";
  EXPECT_FALSE(shell.app()->create_window(again).has_value());
  EXPECT_EQ(shell.app()->window("tour"), nullptr);
}

TEST(HeadlessShell, CloseRequestsExitRequestsAndExit) {
  TempDir t;
  Builder b = app_builder();
  bool hide_instead = true;
  b.on_window_event = [&hide_instead](Window& w, const WindowEvent& ev) {
    if (ev.kind() == WindowEvent::Kind::CloseRequested && hide_instead) {
      ev.prevent_close();
      (void)w.hide();
    }
  };
  std::atomic<bool> hold{true};
  ShellControl shell(std::move(b), testing::shell_test_context(nullptr, plugins()), options(t),
                     [&hold](App, const RunEvent& ev) {
                       if (ev.kind() == RunEvent::Kind::ExitRequested && !ev.exit_code() && hold) ev.prevent_exit();
                     });
  ASSERT_TRUE(shell.built());
  EXPECT_TRUE(shell->fire_window_event("main", WindowEvent::Kind::CloseRequested).value());
  EXPECT_FALSE(shell->window_state("main")->visible);
  hide_instead = false;
  EXPECT_FALSE(shell->fire_window_event("main", WindowEvent::Kind::CloseRequested).value());
  EXPECT_FALSE(shell->window_state("main"));
  // The last window went away: the exit was asked for without a code and held back.
  EXPECT_TRUE(eventually([&] {
    auto e = shell.run_events();
    return e.size() >= 2 && e[1] == RunEvent::Kind::ExitRequested;
  }));
  EXPECT_FALSE(shell.wait_exit(std::chrono::milliseconds(50)));
  shell.app()->exit(3);
  EXPECT_EQ(shell.wait_exit(std::chrono::seconds(5)), 3);
  EXPECT_EQ(shell.run_events().back(), RunEvent::Kind::Exit);
}

// A query that another thread makes while the program is ending reaches a loop that no longer
// runs tasks: it must come back with an error, not wait for ever.
TEST(HeadlessShell, AQueryMadeWhileTheLoopEndsComesBackWithAnError) {
  TempDir t;
  std::shared_ptr<Window> main;
  // A detached thread, so a query that never comes back fails the test instead of hanging it.
  auto answer = std::make_shared<std::promise<Result<url::Url>>>();
  auto asked = answer->get_future();
  ShellControl shell(app_builder(), testing::shell_test_context(nullptr, plugins()), options(t),
                     [&](App, const RunEvent& ev) {
                       if (ev.kind() != RunEvent::Kind::Exit) return;
                       std::thread([w = main, answer] { answer->set_value(w->url()); }).detach();
                       // Gives the query time to be queued behind the ended loop; it passes
                       // either way, but only a queued query shows the fault.
                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     });
  ASSERT_TRUE(shell.built());
  main = shell.app()->window("main");
  ASSERT_TRUE(main);
  shell.app()->exit(0);
  ASSERT_EQ(shell.wait_exit(std::chrono::seconds(30)), 0);
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = asked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the application has ended");
}

TEST(HeadlessShell, FacilitiesRecordAndFail) {
  TempDir t;
  ShellControl shell(app_builder(), testing::shell_test_context(nullptr, plugins()), options(t));
  ASSERT_TRUE(shell.built());
  App app = shell.app();
  ASSERT_TRUE(app->opener().open_url("https://example.org/"));
  shell->fail_opener("no default browser");
  auto r = app->opener().open_url("https://example.org/2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no default browser");
  EXPECT_EQ(shell->opened(), std::vector<std::string>{"https://example.org/"});

  ASSERT_TRUE(app->notifications().show("Vornu", "hello"));
  EXPECT_EQ(shell->notices().at(0).body, "hello");

  shell->script_dialog(false);
  MessageDialog d{"Recording in progress", "Stop?", "Stop and quit", "Cancel"};
  EXPECT_FALSE(app->dialogs().ask(d));
  EXPECT_TRUE(app->dialogs().ask(d));  // the default
  EXPECT_EQ(shell->shown_dialogs().size(), 2u);

  ASSERT_TRUE(app->link_scheme().register_all());
  EXPECT_EQ(shell->registered_schemes(), std::vector<std::string>{"vornu"});
  std::vector<std::string> links;
  app->link_scheme().on_open_url([&links](const std::vector<url::Url>& u) { links.push_back(u.at(0).href()); });
  shell->open_link("vornu://auth/callback?code=1");
  shell->open_link("https://not.ours/");
  ASSERT_TRUE(eventually([&] { return app->link_scheme().current().has_value(); }));
  (void)shell->window_state("main");  // the loop has turned past the delivery
  EXPECT_EQ(links, std::vector<std::string>{"vornu://auth/callback?code=1"});

  std::atomic<int> suspends{0};
  ASSERT_TRUE(app->power().watch([&suspends](PowerEvent e) {
    if (e == PowerEvent::Suspend) ++suspends;
  }));
  shell->fire_power(PowerEvent::Suspend);
  EXPECT_EQ(suspends, 1);

  EXPECT_EQ(app->paths().app_local_data_dir().value(), t.path / "local" / "com.kestranlabs.vornu");
  EXPECT_EQ(app->paths().app_data_dir().value(), t.path / "roaming" / "com.kestranlabs.vornu");

  struct S {
    int v = 7;
  };
  EXPECT_TRUE(app->manage(std::make_shared<S>()));
  EXPECT_FALSE(app->manage(std::make_shared<S>()));
  EXPECT_EQ(app->try_state<S>()->v, 7);
  EXPECT_EQ(app->try_state<int>(), nullptr);

  shell->set_cursor(Position{3000, 10});
  EXPECT_FALSE(app->monitor_from_point(app->cursor_position().value()).value().has_value());
  EXPECT_EQ(app->primary_monitor().value()->name, "headless");
}

TEST(HeadlessShell, SecondStartHandsItsArgumentsToTheFirst) {
  TempDir t;
  std::mutex m;
  std::vector<std::vector<std::string>> seconds;
  std::vector<std::string> links;
  Builder b = app_builder();
  b.single_instance = true;
  b.on_second_instance = [&](App, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::lock_guard lock(m);
    seconds.push_back(args);
    seconds.back().push_back(cwd.string());
  };
  ShellControl first(std::move(b), testing::shell_test_context(nullptr, plugins()), options(t));
  ASSERT_TRUE(first.built()) << first.build_error()->text;
  first.app()->link_scheme().on_open_url([&](const std::vector<url::Url>& u) {
    std::lock_guard lock(m);
    links.push_back(u.at(0).href());
  });
  struct stat st {};
  ASSERT_EQ(::stat((t.path / "com.kestranlabs.vornu.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  for (auto args : {std::vector<std::string>{"/opt/vornu/vornu", "vornu://auth/callback?code=1"},
                    std::vector<std::string>{"/opt/vornu/vornu", "vornu://a", "extra"},
                    std::vector<std::string>{"/opt/vornu/vornu", "https://example.org/"}}) {
    Builder second = app_builder();
    second.single_instance = true;
    bool setup_ran = false;
    second.setup = [&setup_ran](App) -> Result<> {
      setup_ran = true;
      return {};
    };
    auto o = options(t);
    o.args = args;
    o.cwd = "/home/someone";
    auto r = headless::build(std::move(second), testing::shell_test_context(nullptr, plugins()), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().handed_over) << r.error().text;
    EXPECT_FALSE(setup_ran);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return seconds.size() == 3;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(seconds[0], (std::vector<std::string>{"/opt/vornu/vornu", "vornu://auth/callback?code=1", "/home/someone"}));
  // Only a single argument of the program's scheme is a link.
  EXPECT_EQ(links, std::vector<std::string>{"vornu://auth/callback?code=1"});
}

TEST(HeadlessShell, SignalActsAsTheQuitCommand) {
  TempDir t;
  Builder b = app_builder();
  std::atomic<int> quits{0};
  b.on_quit_command = [&quits](App app) {
    ++quits;
    app->exit(0);
  };
  ShellControl shell(std::move(b), testing::shell_test_context(nullptr, plugins()), options(t));
  ASSERT_TRUE(shell.built());
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(shell.wait_exit(std::chrono::seconds(5)), 0);
  EXPECT_EQ(quits, 1);
}

TEST(HeadlessShell, SetupFailureFailsTheBuild) {
  TempDir t;
  Builder b;
  b.setup = [](App) -> Result<> { return std::unexpected("no window"); };
  ShellControl shell(std::move(b), testing::shell_test_context(), options(t));
  ASSERT_FALSE(shell.built());
  EXPECT_EQ(shell.build_error()->text, "no window");
  EXPECT_FALSE(shell.build_error()->handed_over);
}

TEST(RuntimeFolder, PrivateFolderOfThisUser) {
  auto d = headless::runtime_folder();
  ASSERT_TRUE(d.has_value()) << d.error();
  struct stat st {};
  ASSERT_EQ(::lstat(d->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace vornu::shell

#include "core/runtime/thread.hpp"

namespace vornu::shell {
namespace {

TEST(BigStackThread, RunsOnItsStackAndReportsWhatItThrew) {
  std::size_t stack = 0;
  auto ok = rt::run_with_stack("vornu-context", 8u << 20, [&] {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &stack);
    pthread_attr_destroy(&a);
  });
  EXPECT_TRUE(ok.ok());
  EXPECT_GE(stack, 8u << 20);
  auto bad = rt::run_with_stack("vornu-context", 8u << 20, [] { throw std::runtime_error("no context"); });
  EXPECT_TRUE(bad.started);
  EXPECT_EQ(bad.error, "no context");
  auto none = rt::run_with_stack("vornu-context", 1, [] {});
  EXPECT_FALSE(none.started);
  EXPECT_FALSE(none.error.empty());
}

}  // namespace
}  // namespace vornu::shell

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace vornu::shell {
namespace {

// The socket is private to its user anyway; this opens it up to show that the peer's user is
// checked as well.
TEST(HeadlessShell, SecondStartOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir t;
  std::atomic<int> seconds{0};
  Builder b = app_builder();
  b.single_instance = true;
  b.on_second_instance = [&](App, const std::vector<std::string>&, const std::filesystem::path&) { ++seconds; };
  ShellControl first(std::move(b), testing::shell_test_context(nullptr, plugins()), options(t));
  ASSERT_TRUE(first.built());
  auto sock = t.path / "com.kestranlabs.vornu.sock";
  ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  static const char msg[] = "{\"args\":[\"/opt/vornu/vornu\"],\"cwd\":\"/\"}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the child of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    char reply[8];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::_exit(n > 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // connected, then closed without an answer
  (void)first->window_state("main");
  EXPECT_EQ(seconds, 0);
}

}  // namespace
}  // namespace vornu::shell

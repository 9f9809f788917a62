// The browser's part played through the headless shell: the sign-in page is "opened", and the
// returning link reaches the running instance as a second start's only argument.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <thread>

#include "app/shell/auth.hpp"
#include "core/net/transport.hpp"
#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "platform/webview_cookies.hpp"
#include "signin/test_clock.hpp"
#include "support/auth_service.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

using namespace vornu;
namespace vt = vornu::testing;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and gives
    // each test run its own directory.
    std::string t = (std::filesystem::temp_directory_path() / "vornu_signin_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

shell::AppContext context() {
  shell::AppContext c;
  c.product_name = "Vornu";
  c.identifier = "com.kestranlabs.vornu";
  c.version = "0.4.8";
  c.plugins = json::parse(R"({"deep-link":{"desktop":{"schemes":["vornu"]}}})").value();
  return c;
}

// Both starts in the test are given the same TempDir and so share a runtime directory, as two
// starts by one user would.
shell::headless::Options options(const TempDir& t, std::vector<std::string> args) {
  shell::headless::Options o;
  o.args = std::move(args);
  o.runtime_dir = t.path;
  o.local_data_base = t.path / "local";
  o.roaming_data_base = t.path / "roaming";
  o.handle_signals = false;
  return o;
}

std::string query_of(const std::string& address, std::string_view key) {
  return *pairing::query_value(*url::Url::parse(address), key);
}

}  // namespace

TEST(ShellSignIn, LinkFromASecondStartCompletesTheBrowserSignIn) {
  vt::LogCapture logs;
  TempDir dir;
  rt::Runtime runtime{rt::Runtime::Options{2, 2}};
  vt::StandInServer server;
  vt::AuthService service;
  service.attach(server);
  net::TransportOptions o;
  o.proxy = net::ProxyEnv{};
  auto transport = net::make_beast_transport(runtime, std::move(o));
  ASSERT_TRUE(transport);

  // Filled in two steps: the plain values here, the application and the client inside setup, once
  // they can be made. Anything built from it before setup has run would lack both.
  app::SignInWiring w;
  w.runtime = &runtime;
  w.base_url = server.base_url();
  w.slot = std::make_shared<pairing::PairingSlot>();
  w.clock = std::make_shared<vt::TestClock>();
  w.english = [] { return true; };
  int homes = 0;
  w.open_home_page = [&] { ++homes; };

  shell::Builder b;
  b.single_instance = true;
  b.link_scheme = true;
  b.opener = true;
  // The order matters: the window comes first, then w.app and w.client, and last the link
  // listener, whose handler is built from the completed w. A failed window ends setup with its
  // error.
  b.setup = [&](shell::App app) -> shell::Result<> {
    shell::WindowOptions main;
    main.label = "main";
    main.visible = false;
    auto r = app->create_window(std::move(main));
    if (!r) return std::unexpected(r.error());
    w.app = app;
    auto reader = std::make_shared<platform::BlockingCookieReader>(app->main_cookies(), server.base_url(),
                                                                   runtime.blocking_pool().get_executor());
    w.client = std::make_shared<api::ApiClient>(api::default_client_config(server.base_url(), "", "PC"), *transport,
                                                std::make_shared<api::CredentialSource>(reader, std::nullopt));
    app::listen_for_links(app, app::link_handler(w));
    return {};
  };
  // The first start gets just a program path and no link, so links can reach this instance only
  // from the later starts.
  auto built = shell::headless::build(std::move(b), context(), options(dir, {"/opt/vornu/vornu"}));
  ASSERT_TRUE(built) << built.error().text;
  auto application = std::move(*built);
  auto control = shell::headless::control_of(*application);
  ASSERT_TRUE(control);
  // run() occupies its thread until the application quits, so the test drives the shell from this
  // thread through control and joins the loop at the end.
  std::thread loop([&] { application->run([](shell::App, const shell::RunEvent&) {}); });
  ASSERT_TRUE(control->wait_running(10s));

  pairing::start_browser_sign_in(app::browser_sign_in(w), true);
  auto opened = control->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(server.base_url() + "/app/login?pair="));
  // The page change happens on the application's loop, so it is polled for rather than checked at
  // once; the window state may also be absent.
  ASSERT_TRUE(eventually([&] {
    auto s = control->window_state("main");
    return s && s->url.ends_with("/signin.html?waiting=1");
  }));

  service.expect_code("code-123", query_of(opened[0], "code_challenge"), "better-auth.session_token", "fromBrowser");
  std::string link = "vornu://auth?s=" + query_of(opened[0], "pair") + "&code=code-123";
  // The same link is sent twice. The first round must finish the exchange and store the cookie,
  // and the wait inside makes sure of that before the second round sends the link again and gets a
  // refusal.
  for (int i = 0; i < 2; ++i) {
    shell::Builder second;
    second.single_instance = true;
    second.link_scheme = true;
    auto r = shell::headless::build(std::move(second), context(), options(dir, {"/opt/vornu/vornu", link}));
    // A failed build is the expected outcome here: handed_over tells that the running instance
    // took the arguments, so this start has nothing left to run.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().handed_over) << r.error().text;
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return !control->cookies().stored().empty() && homes == 1; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return logs.count("deep link rejected: no pending pairing") == 1; }));
  auto stored = control->cookies().stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value, "fromBrowser");
  EXPECT_EQ(stored[0].domain, "127.0.0.1");
  EXPECT_FALSE(stored[0].secure);
  // The window was created with visible set to false, so the sign-in must have brought it forward.
  EXPECT_TRUE(control->window_state("main")->visible);
  EXPECT_EQ(service.exchanges(), 1u);
  EXPECT_FALSE(service.exchange_saw_credential());

  // Quit has to come before join, or join would wait for a loop that does not end. The log is
  // searched after both, so lines written during shutdown are covered too.
  control->quit_command();
  loop.join();
  w = app::SignInWiring{};  // the test's own handle on the application
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("fromBrowser"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("code-123"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(query_of(opened[0], "pair")), std::string::npos) << line.message;
  }
}

// Page loads of the headless main window switch the program between signed in and signed out.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <thread>

#include "app/shell/auth.hpp"
#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "platform/webview_cookies.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

using namespace vornu;
namespace vt = vornu::testing;
using namespace std::chrono_literals;

namespace {

// Gives the shell's runtime and data folders a fresh directory of their own and removes the whole
// tree when the test ends.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vornu_pageload_XXXXXX").string();
    // mkdtemp writes the final name over the six X's in place, so it needs the mutable buffer of t
    // rather than a literal.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(ShellPageLoads, SignInAndOutFollowTheMainWebviewsCookie) {
  vt::LogCapture logs;
  TempDir dir;
  rt::Runtime runtime{rt::Runtime::Options{2, 2}};
  const std::string base = "https://app.vornu.example";
  // Atomics, as the hooks below run in runtime tasks while the test thread changes the inputs and
  // checks the counts.
  std::atomic<bool> english{true};
  std::atomic<int> sends{0}, woken{0};
  std::atomic<std::size_t> unsent{2};
  signin::SignInState state;

  shell::Builder b;
  b.notifications = true;
  b.setup = [&](shell::App app) -> shell::Result<> {
    // Hooks that are not replaced below, such as the one that shows notices, stay as
    // app::sign_in_state made them.
    state = app::sign_in_state(app);
    auto reader = std::make_shared<platform::BlockingCookieReader>(app->main_cookies(), base,
                                                                   runtime.blocking_pool().get_executor());
    state.credentials = std::make_shared<api::CredentialSource>(reader, std::nullopt);
    state.signed_in = std::make_shared<std::atomic<bool>>(false);
    state.detection = std::make_shared<Detection>();
    state.base_url = base;
    state.english = [&] { return english.load(); };
    state.wake_waiting_uploads = [&] { ++woken; };
    state.spawn_send_pending = [&] { ++sends; };
    state.count_unsent = [&] { return unsent.load(); };
    // The hook lives on in state after setup returns, so it holds the handle weakly and does
    // nothing once the app is gone.
    std::weak_ptr<shell::AppHandle> weak = app;
    state.open_server_page = [weak](const std::string& a) {
      if (auto app = weak.lock()) app::navigate_main(app, a);
    };
    shell::WindowOptions main;
    main.label = "main";
    // The window is created last in setup, so state is complete before a load can fire, and only a
    // finished load starts a check.
    main.on_page_load = [&](shell::Window&, const url::Url& u, shell::PageLoad ev) {
      if (ev == shell::PageLoad::Finished) runtime.spawn("sign-in changed", signin::on_sign_in_changed(state, u.href()));
    };
    auto r = app->create_window(std::move(main));
    if (!r) return std::unexpected(r.error());
    return {};
  };
  shell::headless::Options o;
  o.args = {"/opt/vornu/vornu"};
  o.runtime_dir = dir.path;
  o.local_data_base = dir.path / "local";
  o.roaming_data_base = dir.path / "roaming";
  o.handle_signals = false;
  shell::AppContext ctx;
  ctx.product_name = "Vornu";
  ctx.identifier = "com.kestranlabs.vornu";
  ctx.version = "0.4.8";
  auto built = shell::headless::build(std::move(b), std::move(ctx), o);
  ASSERT_TRUE(built) << built.error().text;
  auto application = std::move(*built);
  auto control = shell::headless::control_of(*application);
  std::thread loop([&] { application->run([](shell::App, const shell::RunEvent&) {}); });
  ASSERT_TRUE(control->wait_running(10s));

  // The session cookie counts with the __Secure- prefix here and without it in the second sign-in
  // below.
  control->cookies().set_cookies({{"vornu_lang", "en"}, {"__Secure-better-auth.session_token", "tok"}});
  ASSERT_TRUE(control->fire_page_load("main", base + "/", shell::PageLoad::Finished));
  ASSERT_TRUE(eventually([&] { return logs.count("signed in") == 1 && sends == 1; }));
  // woken is read without a wait, so the uploads must be woken before the send that was just
  // awaited.
  EXPECT_EQ(woken.load(), 1);

  control->cookies().set_cookies({});
  // This next is not an onboarding page, so the load both shows the notice and sends the window to
  // the server's onboarding page, which is awaited further down.
  ASSERT_TRUE(control->fire_page_load("main", base + "/login?next=/meetings/x", shell::PageLoad::Finished));
  ASSERT_TRUE(eventually([&] { return logs.count("signed out") == 1 && !control->notices().empty(); }));
  auto notices = control->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Vornu");
  EXPECT_EQ(notices[0].body,
            "You are signed out. 2 recording(s) have not been sent. Open Recordings to sign in and send them, or delete "
            "them.");
  ASSERT_TRUE(eventually([&] {
    auto s = control->window_state("main");
    return s && s->url == base + "/app/onboarding?lang=en";
  }));

  // Signed in again, then out in Japanese.
  english = false;
  unsent = 1;
  control->cookies().set_cookies({{"better-auth.session_token", "tok2"}});
  ASSERT_TRUE(control->fire_page_load("main", base + "/", shell::PageLoad::Finished));
  // The sign-in must be seen before the cookies change again, or its check could read the later
  // cookies and find no change to report.
  ASSERT_TRUE(eventually([&] { return logs.count("signed in") == 2; }));
  // A jar with some unrelated cookie counts as signed out, just as an empty one does.
  control->cookies().set_cookies({{"other", "1"}});
  ASSERT_TRUE(control->fire_page_load("main", base + "/", shell::PageLoad::Finished));
  ASSERT_TRUE(eventually([&] { return control->notices().size() == 2; }));
  EXPECT_EQ(control->notices()[1].body,
            "ログアウトしました。未送信の録音が 1 件あります。「録音の一覧」で、ログインして送るか、消すかを選べます。");

  // A load's task may still be running when the awaited notice came from an earlier one; it
  // ends before the loop does, as its hooks refer to this test's locals and to the shell.
  ASSERT_TRUE(eventually([&] { return runtime.live_tasks() == 0; }));
  control->quit_command();
  loop.join();
  // application is declared after state and is destroyed first, so the cookie reader and hooks
  // taken from the app are dropped here, while it still exists.
  state = signin::SignInState{};
}

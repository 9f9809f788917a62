// The WebView2 engine's logic against COM fakes of the runtime (webview2_fakes.hpp).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/shell/app_context.hpp"
#include "core/system/windows/wide_text.hpp"
#include "platform/shell/embedded.hpp"
#include "platform/shell/webview2/engine.hpp"
#include "support/log_capture.hpp"
#include "webview2_fakes.hpp"

namespace vornu {
namespace {

namespace fake = testing::wv2fake;
using shell::PageLoad;
using shell::WebviewHost;

// No real window stands behind this value. The fake environment only records it in `asked`, where
// the first test compares it.
const HWND kWindow = reinterpret_cast<HWND>(0x1234);

// Filled by the callbacks that events() builds. All hosts of one test write into the same lists,
// so a test with two webviews tells them apart by the addresses recorded.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> messages;  // sender address, text
  std::vector<std::string> navigations_asked;
  std::vector<std::string> opened_in_browser;
  std::vector<std::pair<std::string, PageLoad>> loads;
  // The size is empty when the page asked for a window without giving one.
  std::vector<std::pair<std::string, std::optional<shell::Size>>> new_windows;
  std::vector<std::string> failures;
};

// An engine over a fake environment, on a loop the test runs. At the end every fake object and
// every handler the engine made must be gone.
struct EngineFixture : ::testing::Test {
  // Tasks queued here run only when a test calls loop.run(), so a test can look at the state
  // between two steps of the engine.
  fake::Loop loop;
  // Starts with one reference, which belongs to the fixture and is given back in the destructor.
  // The engine gets a reference of its own.
  fake::Environment* env = new fake::Environment;
  // Time stands still unless a test moves it, so the message rate can be tested without sleeping.
  std::chrono::steady_clock::time_point clock{};
  std::unique_ptr<shell::WebviewEngine> engine;
  Recorded rec;
  testing::LogCapture logs;

  EngineFixture() {
    shell::webview2::EngineHooks hooks;
    hooks.post = [this](std::function<void()> f) { return loop.post(std::move(f)); };
    hooks.on_window_thread = [this] { return loop.on_thread(); };
    hooks.now = [this] { return clock; };
    hooks.cookie_wait = std::chrono::milliseconds(20'000);
    // retain() adds a reference for the engine instead of taking over the fixture's, so `env`
    // stays usable after the engine is gone. The late controller in NothingRunsAfterClose depends
    // on that.
    engine = shell::webview2::make_engine(wv2::Ref<wv2::ICoreWebView2Environment>::retain(env->ptr()), hooks);
  }
  ~EngineFixture() override {
    // The order matters: the engine goes first, then the loop runs so that tasks still queued are
    // run and destroyed with whatever they captured, and then the fixture's own reference is
    // dropped. Only after that can both counts be expected to be zero. They are kept for the whole
    // process, so a leak in one test also shows in the tests after it.
    engine.reset();
    loop.run();
    wv2::release(env->ptr());
    EXPECT_EQ(fake::live_objects(), 0) << "a COM reference was not released";
    EXPECT_EQ(wv2::live_handlers().load(), 0) << "a handler the engine made is still held";
  }

  // The main window's policy, as the app gives it: the server and the local origin stay,
  // anything else opens in the browser.
  shell::WebviewEvents events() {
    // Each call builds a new set of callbacks, all of them bound to this fixture. They must not be
    // called once the fixture is gone.
    shell::WebviewEvents e;
    e.on_message = [this](const url::Url& from, std::string text) { rec.messages.emplace_back(from.href(), std::move(text)); };
    // True lets the navigation go on and false cancels it. The address is recorded before the
    // decision, so refused ones are in `navigations_asked` too.
    e.on_navigation_starting = [this](const url::Url& to) {
      rec.navigations_asked.push_back(to.href());
      // Origins are compared whole, so another scheme or port does not match. about:blank has an
      // opaque origin that names no host, so it is matched by its address instead.
      auto o = to.origin().serialize();
      if (o == "https://app.vornu.example" || o == "http://vornu.localhost" || to.href() == "about:blank") return true;
      rec.opened_in_browser.push_back(to.href());
      return false;
    };
    e.on_new_window = [this](const url::Url& to, const shell::NewWindowFeatures& f) {
      rec.new_windows.emplace_back(to.href(), f.size);
      // False declines the window. The engine must still tell the runtime that the request was
      // handled, which the new window test checks.
      return false;
    };
    e.on_page_load = [this](const url::Url& at, PageLoad l) { rec.loads.emplace_back(at.href(), l); };
    e.on_process_failed = [this](std::string what) { rec.failures.push_back(std::move(what)); };
    return e;
  }

  shell::WebviewOptions options(std::string first = "http://vornu.localhost/index.html") {
    shell::WebviewOptions o;
    o.url = std::move(first);
    o.init_script = shell::InitScript{"window.bridge = 1;", true};
    o.assets = &shell::builtin_assets();
    o.content_security_policy = std::string(app::content_security_policy);
    return o;
  }

  // Has three states: empty while the engine has not called back, an error, or a host. Tests use
  // the empty state to show that creation is still waiting.
  std::optional<shell::Result<std::unique_ptr<WebviewHost>>> created;

  // The result arrives in `created` later, once the test has completed the controller and the
  // scripts and has run the loop.
  void create(shell::WebviewOptions o, HWND w = kWindow) {
    engine->create(w, std::move(o), events(), [this](shell::Result<std::unique_ptr<WebviewHost>> r) { created = std::move(r); });
  }

  // A host whose webview has its scripts in and its first page asked for.
  std::pair<std::unique_ptr<WebviewHost>, fake::Controller*> ready(shell::WebviewOptions o) {
    create(std::move(o));
    // complete() serves the oldest pending request, so a test that wants two hosts must finish one
    // ready() before it starts the next. The loop then runs to let the engine set up the webview
    // and add its scripts. Finishing those scripts and running the loop again brings the
    // navigation and the callback.
    auto* c = env->complete();
    loop.run();
    c->webview->finish_scripts();
    loop.run();
    EXPECT_TRUE(created && *created) << (created && !*created ? created->error() : "not done");
    auto host = std::move(**created);
    // Without the reset, `created` would still hold a success with an emptied host pointer, and a
    // later creation could look done before it is.
    created.reset();
    // The raw controller pointer stays valid after the host is closed, because the environment
    // keeps a reference in `made` until the end of the test.
    return {std::move(host), c};
  }
};

// Stops between the steps that ready() runs in one go: the controller is handed over first and the
// scripts are finished much later. What must be in place before the first navigation is checked in
// that gap.
TEST_F(EngineFixture, AWindowGetsOneWebviewWithTheScriptsAndSettingsBeforeItsFirstPage) {
  create(options());
  // The controller is requested inside create() itself; the loop has not run yet.
  ASSERT_EQ(env->asked, std::vector<HWND>{kWindow});
  auto* c = env->complete();
  ASSERT_TRUE(c);
  loop.run();
  auto* w = c->webview;
  EXPECT_FALSE(created) << "done before the scripts are in";
  EXPECT_TRUE(w->navigations.empty()) << "the first page must wait for the scripts";
  // The engine's script first, then the window's, guarded for the top frame.
  ASSERT_EQ(w->scripts.size(), 2u);
  EXPECT_EQ(system::narrow(w->scripts[0]), shell::webview2::engine_script());
  EXPECT_EQ(system::narrow(w->scripts[1]), shell::webview2::top_frame_only("window.bridge = 1;"));
  EXPECT_NE(system::narrow(w->scripts[0]).find("window.top !== window"), std::string::npos);
  EXPECT_NE(system::narrow(w->scripts[1]).find("window.top === window"), std::string::npos);
  std::map<std::string, BOOL> want = {
      {"put_IsScriptEnabled", TRUE},          {"put_IsWebMessageEnabled", TRUE},
      {"put_AreDevToolsEnabled", FALSE},      {"put_AreDefaultContextMenusEnabled", FALSE},
      {"put_IsStatusBarEnabled", FALSE},      {"put_IsZoomControlEnabled", FALSE},
      {"put_AreHostObjectsAllowed", FALSE},   {"put_AreDefaultScriptDialogsEnabled", TRUE},
  };
  // Compares the whole map, so a missing setting fails the test and so does one that is put but
  // not listed here.
  EXPECT_EQ(w->settings->put, want);
  EXPECT_EQ(w->filters, std::vector<std::wstring>{L"http://vornu.localhost/*"});
  EXPECT_EQ(w->filter_contexts, std::vector<int>{0});
  // Checked while the first page is still held back: a handler added after the navigation could
  // miss its first events.
  for (const char* e : {"WebMessageReceived", "NavigationStarting", "NavigationCompleted", "NewWindowRequested",
                        "WebResourceRequested", "PermissionRequested", "ProcessFailed"})
    EXPECT_TRUE(w->has_handler(e)) << e;
  w->finish_scripts();
  loop.run();
  EXPECT_EQ(w->navigations, std::vector<std::wstring>{L"http://vornu.localhost/index.html"});
  ASSERT_TRUE(created && *created);
  // One entry means that visibility was put once, with no earlier FALSE. The same goes for the
  // single bounds entry below.
  EXPECT_EQ(c->visible, std::vector<BOOL>{TRUE});
  EXPECT_EQ(c->bounds.size(), 1u);
  EXPECT_EQ(env->asked.size(), 1u) << "one webview per window";
  // Bounds, visibility, focus and the window's moves go to the controller; closing removes every handler.
  auto host = std::move(**created);
  // The bounds are given as position and size, while the controller takes edges: top 20 plus
  // height 200 gives bottom 220, and left 10 plus width 300 would give right 310.
  ASSERT_TRUE(host->set_bounds({10, 20, 300, 200}));
  EXPECT_EQ(c->bounds.back().left, 10);
  EXPECT_EQ(c->bounds.back().bottom, 220);
  ASSERT_TRUE(host->set_visible(false));
  EXPECT_EQ(c->visible.back(), FALSE);
  ASSERT_TRUE(host->focus());
  EXPECT_EQ(c->focus, 1);
  EXPECT_EQ(c->moved, 0);
  ASSERT_TRUE(host->parent_moved());
  EXPECT_EQ(c->moved, 1);
  host->close();
  EXPECT_TRUE(c->closed);
  // The fake's Close only sets a flag and drops no handler, so an empty map proves that the engine
  // removed each one with the right token.
  EXPECT_TRUE(w->handlers.empty());
}

TEST_F(EngineFixture, AWindowWithoutItsOwnScriptGetsTheEngineScriptAlone) {
  auto o = options();
  o.init_script.reset();
  auto [host, c] = ready(std::move(o));
  EXPECT_EQ(c->webview->scripts.size(), 1u);
}

// Two webviews live on one engine, both with the default callbacks. The incoming side is told
// apart by sender address, the outgoing side by which fake recorded the post.
TEST_F(EngineFixture, AMessageReachesTheHandlerWithItsSenderAndTheReplyGoesToThatWebviewOnly) {
  auto [main, cm] = ready(options("https://app.vornu.example/home"));
  auto [other, co] = ready(options());
  // The fake's Navigate does not change `source`, which would stay at about:blank. It is set by
  // hand because the engine compares a message's sender with the page shown.
  cm->webview->source = L"https://app.vornu.example/home?x=1";
  co->webview->source = L"http://vornu.localhost/settings.html";
  cm->webview->message(L"https://app.vornu.example/home?x=1", LR"({"id":1,"cmd":"bridge_state","args":{}})");
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].first, "https://app.vornu.example/home?x=1");
  EXPECT_EQ(rec.messages[0].second, R"({"id":1,"cmd":"bridge_state","args":{}})");
  ASSERT_TRUE(main->post_message(R"({"id":1,"ok":null})"));
  EXPECT_EQ(cm->webview->posts, std::vector<std::wstring>{LR"({"id":1,"ok":null})"});
  EXPECT_TRUE(co->webview->posts.empty());
  co->webview->message(L"http://vornu.localhost/settings.html", L"{}");
  ASSERT_EQ(rec.messages.size(), 2u);
  EXPECT_EQ(rec.messages[1].first, "http://vornu.localhost/settings.html");
}

TEST_F(EngineFixture, MessagesInDoubtAreDropped) {
  auto [host, c] = ready(options("https://app.vornu.example/"));
  c->webview->source = L"https://app.vornu.example/";
  struct Case {
    const char* what;
    std::wstring from;
    std::wstring body;
    bool is_string;
  };
  // The page shown stays the same throughout. The first row makes the text unreadable, the next
  // three change only the sender, and the last two keep a good sender but send a bad body.
  const Case cases[] = {
      {"not text", L"https://app.vornu.example/", L"", false},
      {"a sender on another origin than the page shown (a frame)", L"https://evil.example/", L"{}", true},
      {"the same host on another port", L"https://app.vornu.example:8443/", L"{}", true},
      {"an unreadable sender", L"not a url", L"{}", true},
      {"an unpaired surrogate", L"https://app.vornu.example/", std::wstring(1, wchar_t(0xD800)), true},
      {"too long", L"https://app.vornu.example/", std::wstring(shell::webview2::kMaxMessageUnits + 1, L'x'), true},
  };
  for (const auto& k : cases) {
    c->webview->message(k.from, k.body, k.is_string);
    EXPECT_TRUE(rec.messages.empty()) << k.what;
    // Keeps one row's failure from showing up again as a failure of each row after it.
    rec.messages.clear();
  }
  // The bound itself still passes.
  c->webview->message(L"https://app.vornu.example/", std::wstring(shell::webview2::kMaxMessageUnits, L'x'));
  // The limit is inclusive: kMaxMessageUnits units pass here, while one more was dropped in the
  // last row above.
  EXPECT_EQ(rec.messages.size(), 1u);
}

TEST_F(EngineFixture, MessagesPastTheRateBoundAreDroppedUntilTheNextSecond) {
  auto [host, c] = ready(options("https://app.vornu.example/"));
  c->webview->source = L"https://app.vornu.example/";
  // The clock does not move during this loop, so all messages fall into the same second. With the
  // bound of 1000 that the log line names, 1005 are sent, 1000 arrive and 5 are dropped.
  for (int i = 0; i < shell::webview2::kMaxMessagesPerSecond + 5; ++i) c->webview->message(L"https://app.vornu.example/", L"{}");
  EXPECT_EQ(rec.messages.size(), static_cast<std::size_t>(shell::webview2::kMaxMessagesPerSecond));
  // Exactly 1000 ms later is already the next second, and one more message gets through.
  clock += std::chrono::milliseconds(1000);
  c->webview->message(L"https://app.vornu.example/", L"{}");
  EXPECT_EQ(rec.messages.size(), static_cast<std::size_t>(shell::webview2::kMaxMessagesPerSecond) + 1);
  // The drops are summed up in a single line with their count, 5 in this test.
  EXPECT_TRUE(logs.contains("5 page messages over 1000 a second dropped"));
}

TEST_F(EngineFixture, NavigationsFollowTheHandlerAndAnotherOriginIsCancelledAndOpenedInTheBrowser) {
  auto [host, c] = ready(options());
  auto* w = c->webview;
  struct Case {
    std::wstring to;
    bool cancelled;
  };
  // Covers the ways a navigation can end: the two allowed origins, a foreign web address, an
  // address that is not a web page, and text that does not parse.
  const Case cases[] = {
      {L"https://app.vornu.example/app/onboarding?lang=en", false},
      {L"http://vornu.localhost/settings.html", false},
      {L"https://elsewhere.example/page", true},
      {L"mailto:someone@example.com", true},
      {L"::not a url", true},
  };
  for (const auto& k : cases) EXPECT_EQ(w->starting(k.to), k.cancelled) << system::narrow(k.to);
  // Three navigations were cancelled but only two are listed. The handler takes a parsed address,
  // so the unparseable one is cancelled without asking it.
  EXPECT_EQ(rec.opened_in_browser, (std::vector<std::string>{"https://elsewhere.example/page", "mailto:someone@example.com"}));
  // Started only for what was allowed; finished with the address the webview shows.
  ASSERT_EQ(rec.loads.size(), 2u);
  EXPECT_EQ(rec.loads[0], std::make_pair(std::string("https://app.vornu.example/app/onboarding?lang=en"), PageLoad::Started));
  w->source = L"http://vornu.localhost/settings.html";
  // A navigation that failed is still reported as Finished; the callback has no separate value for
  // failure here.
  w->completed(false);
  ASSERT_EQ(rec.loads.size(), 3u);
  EXPECT_EQ(rec.loads[2], std::make_pair(std::string("http://vornu.localhost/settings.html"), PageLoad::Finished));
  // The host's address comes from what the webview shows, not from the last navigation asked for.
  EXPECT_EQ(host->url()->href(), "http://vornu.localhost/settings.html");
  ASSERT_TRUE(host->navigate(*url::Url::parse("https://app.vornu.example/")));
  EXPECT_EQ(w->navigations.back(), L"https://app.vornu.example/");
}

TEST_F(EngineFixture, TheLocalOriginIsAnsweredFromTheAssetTableWithItsPolicy) {
  auto [host, c] = ready(options());
  auto* w = c->webview;
  auto page = w->request(L"http://vornu.localhost/settings");
  ASSERT_TRUE(page.answered);
  EXPECT_EQ(page.status, 200);
  // The expected answer comes from the function that looks up assets, so this test checks that the
  // engine passes body and policy on unchanged and need not repeat the page's text.
  auto want = shell::answer_asset(shell::builtin_assets(), app::content_security_policy, "/settings");
  ASSERT_TRUE(want);
  EXPECT_EQ(page.body, want->body);
  std::string headers = system::narrow(page.headers);
  EXPECT_NE(headers.find("Content-Type: text/html"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Security-Policy: " + *want->content_security_policy), std::string::npos) << headers;
  // Makes sure that the policy compared above carries a script or style hash, so the check does
  // not pass on a plain policy without one.
  EXPECT_NE(want->content_security_policy->find("'sha256-"), std::string::npos);
  // The query is not part of the asset's name: /app.js?v=1 finds /app.js.
  auto script = w->request(L"http://vornu.localhost/app.js?v=1");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(system::narrow(script.headers), "Content-Type: text/javascript") << "scripts carry no policy";
  auto head = w->request(L"http://vornu.localhost/", L"HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD gets the same status as GET would, but no bytes.
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(w->request(L"http://vornu.localhost/x", L"POST").status, 405);
  // Only that origin: the server, the local host over https or on another port go on unanswered.
  for (const wchar_t* other : {L"https://app.vornu.example/index.html", L"https://vornu.localhost/index.html",
                               L"http://vornu.localhost:8080/index.html", L"http://vornu.localhost.evil.example/"})
    EXPECT_FALSE(w->request(other).answered) << system::narrow(other);
}

TEST_F(EngineFixture, WithoutAnAssetTableTheLocalOriginGetsNotFoundNeverTheNetwork) {
  auto o = options();
  o.assets = nullptr;
  auto [host, c] = ready(std::move(o));
  auto a = c->webview->request(L"http://vornu.localhost/index.html");
  // Checked apart from the status, because a request left unanswered would go on to the network.
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.status, 404);
}

TEST_F(EngineFixture, ANewWindowIsNeverTheRuntimesOwnAndGoesToTheHandler) {
  auto [host, c] = ready(options());
  // The handler in events() declines every window, yet each call must return true: handled means
  // that the runtime opens none of its own.
  EXPECT_TRUE(c->webview->new_window(L"https://app.vornu.example/note/1", std::make_pair(400u, 300u)));
  EXPECT_TRUE(c->webview->new_window(L"https://elsewhere.example/"));
  EXPECT_TRUE(c->webview->new_window(L"garbage"));
  // Three requests but two records, since the address "garbage" does not parse and never reaches
  // the handler.
  ASSERT_EQ(rec.new_windows.size(), 2u);
  EXPECT_EQ(rec.new_windows[0].first, "https://app.vornu.example/note/1");
  ASSERT_TRUE(rec.new_windows[0].second);
  EXPECT_EQ(rec.new_windows[0].second->width, 400);
  EXPECT_FALSE(rec.new_windows[1].second);
}

TEST_F(EngineFixture, EveryPermissionIsRefusedTheMicrophoneToo) {
  auto [host, c] = ready(options());
  // The fake starts each request in the default state, so a handler that did nothing would fail
  // here. The two cast values show that the refusal does not depend on the kind having a name in
  // the engine.
  for (auto kind : {wv2::kPermissionMicrophone, wv2::kPermissionCamera, static_cast<wv2::PermissionKind>(4),
                    static_cast<wv2::PermissionKind>(42)})
    EXPECT_EQ(c->webview->permission(kind, L"https://app.vornu.example/"), wv2::kPermissionDeny);
  EXPECT_TRUE(logs.contains("permission microphone refused to https://app.vornu.example"));
}

TEST_F(EngineFixture, AProcessFailureRecreatesTheWebviewOnceThenReports) {
  auto [host, c] = ready(options());
  c->webview->source = L"http://vornu.localhost/recordings.html";
  // This kind must not cost the one recreation: the next failure still gets a new webview.
  c->webview->process_failed(wv2::kRenderProcessUnresponsive);
  loop.run();
  EXPECT_EQ(env->asked.size(), 1u) << "the runtime recovers from an unresponsive page itself";
  c->webview->process_failed(wv2::kRenderProcessExited);
  loop.run();
  // The dead webview is closed and its handlers are removed before the replacement arrives, so
  // nothing can come from it any more.
  EXPECT_TRUE(c->closed);
  EXPECT_TRUE(c->webview->handlers.empty());
  ASSERT_EQ(env->asked.size(), 2u);
  // The window keeps resizing meanwhile; the new webview takes the latest bounds and visibility.
  ASSERT_TRUE(host->set_bounds({0, 0, 640, 480}));
  ASSERT_TRUE(host->set_visible(false));
  EXPECT_FALSE(host->post_message("{}")) << "no page to post to while it is made again";
  auto* again = env->complete();
  loop.run();
  EXPECT_EQ(again->webview->scripts.size(), 2u) << "the new webview gets its scripts again";
  EXPECT_TRUE(again->webview->navigations.empty());
  again->webview->finish_scripts();
  loop.run();
  // The new webview goes to the page that was showing when the process ended, not to the first
  // page in the options, which was index.html.
  EXPECT_EQ(again->webview->navigations, std::vector<std::wstring>{L"http://vornu.localhost/recordings.html"});
  // The bounds set while there was no webview were remembered and are put once: left 0 plus width
  // 640 gives right 640.
  ASSERT_EQ(again->bounds.size(), 1u);
  EXPECT_EQ(again->bounds[0].right, 640);
  // Visibility is put once as well, so a hidden window's webview is never shown for a moment
  // during the recreation.
  EXPECT_EQ(again->visible, std::vector<BOOL>{FALSE});
  EXPECT_TRUE(rec.failures.empty());
  // The host goes on with the new webview.
  ASSERT_TRUE(host->post_message("{}"));
  EXPECT_EQ(again->webview->posts.size(), 1u);
  // Another kind of failure than the first one. The single recreation is counted for the host as a
  // whole, not for each kind.
  again->webview->process_failed(wv2::kBrowserProcessExited);
  loop.run();
  EXPECT_EQ(env->asked.size(), 2u) << "recreated once only";
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_NE(rec.failures[0].find("browser process exited"), std::string::npos);
  EXPECT_TRUE(again->closed);
  EXPECT_FALSE(host->post_message("{}"));
}

// Each row breaks a different step of creation. Whatever the step, the caller must get one error,
// the same text must be in the log, and a controller that was already made must be closed.
TEST_F(EngineFixture, CreationFailuresAreOneErrorWithTheReasonNeverACrash) {
  struct Case {
    const char* what;
    std::function<void(fake::Controller*)> arrange;  // before the controller is handed over
    HRESULT create = S_OK;
    HRESULT scripts = S_OK;
    const char* text;
  };
  // Each text ends in the HRESULT of its row in hexadecimal. For the setting, the code comes from
  // the fake, whose put fails with E_ACCESSDENIED, 0x80070005.
  const Case cases[] = {
      {"the controller", nullptr, E_OUTOFMEMORY, S_OK, "cannot create a webview: 0x8007000E"},
      {"a setting", [](fake::Controller* c) { c->webview->settings->fail = "put_AreDevToolsEnabled"; }, S_OK, S_OK,
       "setting dev tools cannot be set: 0x80070005"},
      {"an event", [](fake::Controller* c) { c->webview->fail_add["WebMessageReceived"] = E_NOTIMPL; }, S_OK, S_OK,
       "cannot watch the webview's messages: 0x80004001"},
      {"the scripts", nullptr, S_OK, E_FAIL, "the page scripts cannot be added: 0x80004005"},
  };
  for (const auto& k : cases) {
    // Clears the previous row's error, which would otherwise satisfy the checks below even if this
    // creation never finished.
    created.reset();
    create(options());
    if (k.arrange) {
      // The controller the environment will hand over, prepared first.
      auto* h = env->pending.front();
      env->pending.erase(env->pending.begin());
      auto* c = new fake::Controller;
      // Does by hand what Environment::complete() does, because the failure has to be set up
      // before the handler sees the controller. Putting it in `made` leaves the environment to
      // release it.
      env->made.push_back(c);
      k.arrange(c);
      h->lpVtbl->Invoke(h, S_OK, c->ptr());
      // Gives back the reference that the environment took when it queued the handler.
      wv2::release(h);
    } else {
      auto* c = env->complete(k.create);
      loop.run();
      // There is no controller when its creation was the step that failed.
      if (c) c->webview->finish_scripts(k.scripts);
    }
    loop.run();
    ASSERT_TRUE(created) << k.what;
    ASSERT_FALSE(*created) << k.what;
    EXPECT_NE(created->error().find(k.text), std::string::npos) << k.what << ": " << created->error();
    EXPECT_TRUE(logs.contains(k.text)) << k.what;
    // `made` grows from row to row, so this also checks the controllers of earlier rows. The first
    // row adds none.
    for (auto* c : env->made) EXPECT_TRUE(c->closed) << k.what;
  }
}

TEST_F(EngineFixture, NothingRunsAfterClose) {
  auto [host, c] = ready(options("https://app.vornu.example/"));
  c->webview->source = L"https://app.vornu.example/";
  host->close();
  c->webview->message(L"https://app.vornu.example/", L"{}");
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_FALSE(host->post_message("{}"));
  // A host closed while its controller is still being made closes that controller on arrival.
  create(options());
  created.reset();
  // The environment still holds the completion handler after the engine is destroyed, so
  // completing it calls into a handler whose engine is gone. It must close the controller and must
  // not call back.
  engine.reset();
  auto* late = env->complete();
  loop.run();
  EXPECT_TRUE(late->closed);
  EXPECT_FALSE(created);
}

TEST_F(EngineFixture, CookiesAreReadForOtherThreadsThroughTheLoopAndStoredWithTheirAttributes) {
  auto [host, c] = ready(options("https://app.vornu.example/"));
  auto store = engine->cookies();
  ASSERT_TRUE(store);
  c->webview->cookies->jar = {{L"better-auth.session_token", L"abc"}, {L"vornu_app", L"vornu"}};
  // The read blocks its own thread until the window thread has answered, so this thread has to
  // keep running the loop while it waits. Waiting on the future alone would leave both sides
  // stuck.
  auto read = std::async(std::launch::async, [store] { return store->cookies_for("https://app.vornu.example"); });
  while (read.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) loop.run();
  auto got = read.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "better-auth.session_token");
  EXPECT_EQ((*got)[0].value, "abc");
  EXPECT_EQ(c->webview->cookies->asked, std::vector<std::wstring>{L"https://app.vornu.example"});
  // On the window thread the read would wait for itself: refused.
  EXPECT_FALSE(store->cookies_for("https://app.vornu.example"));
  // One object serves both sides: the reading interface that cookies() returns and the writing one
  // that pairing uses.
  auto writer = std::dynamic_pointer_cast<pairing::WebviewCookieWriter>(store);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->has_main_window());
  pairing::StoredCookie k{"__Secure-better-auth.session_token", "v1", "app.vornu.example", "/", 1'900'000'000, true, true};
  ASSERT_TRUE(writer->post_cookie(k));
  // The loop has not run since post_cookie(), so on the window thread the cookie is stored within
  // the call.
  ASSERT_EQ(c->webview->cookies->stored.size(), 1u);
  const auto& s = c->webview->cookies->stored[0];
  EXPECT_EQ(s.name, L"__Secure-better-auth.session_token");
  EXPECT_EQ(s.domain, L"app.vornu.example");
  EXPECT_EQ(s.path, L"/");
  EXPECT_EQ(s.expires, 1'900'000'000.0);
  EXPECT_EQ(s.http_only, TRUE);
  EXPECT_EQ(s.secure, TRUE);
  // A failed read is none, not an empty list.
  c->webview->cookies->get_result = E_FAIL;
  auto failed = std::async(std::launch::async, [store] { return store->cookies_for("https://app.vornu.example"); });
  while (failed.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) loop.run();
  EXPECT_FALSE(failed.get());
  // The store outlives the host. Once the webview is closed it must report that there is no main
  // window and refuse to write, not reach for the old one.
  host->close();
  EXPECT_FALSE(writer->has_main_window());
  EXPECT_FALSE(writer->post_cookie(k));
}

}  // namespace
}  // namespace vornu

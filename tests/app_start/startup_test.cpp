#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/shell/login_item.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/services.hpp"
#include "app/shell/updater.hpp"
#include "core/app_log/app_log.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/runtime/thread.hpp"
#include "config/build.hpp"
#include "started_app.hpp"
#include "support/stand_in_server.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::StandInServer;
using testing::StartedApp;

namespace {
// The condition is tested before each 10 ms sleep and once more after the deadline, so a change
// during the last sleep still counts and a zero limit still gives one test. A timeout just returns
// false; the caller has to assert on it. The condition runs on the calling thread and must take
// whatever lock guards the data it reads.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}
}  // namespace

// Flushes the logger first, so lines still buffered are in the file before it is read. Lines of 30
// characters or fewer are dropped, so a position in the result counts kept lines and is not a line
// number of the file. A file that can't be opened gives an empty list.
std::vector<std::string> log_messages(const std::filesystem::path& log_file) {
  log::flush();
  std::vector<std::string> out;
  std::ifstream in(log_file);
  for (std::string line; std::getline(in, line);)
    if (line.size() > 30) out.push_back(line.substr(30));  // after the time and the level
  return out;
}

// Gives the first match. The list's size stands for "not found", so a caller must compare the
// result with the size before using it as an index.
std::size_t index_of(const std::vector<std::string>& lines, std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return lines.size();
}

// Waits until the main window shows `url` (the start-up task routes it).
bool wait_main_url(StartedApp& s, std::string_view url, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto w = s.control().window_state("main"); w && w->url == url) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Read again so that the failure message names the page the window is really on. The failure is
  // recorded here, and the false result lets the caller fail its own expectation too.
  auto w = s.control().window_state("main");
  ADD_FAILURE() << "main window at " << (w ? w->url : "<none>") << ", not " << url;
  return false;
}

TEST(Startup, RunsEveryStepInOrderOverTheStandInService) {
  StandInServer server;
  server.route("GET", "/api/app/config", testing::Reply::json(200, R"({"minVersion":{}})"));
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  // Lines left by the last run, and a relaunch marker of this version saying hidden.
  std::filesystem::create_directories(s.local() / "logs");
  // The pending line is stamped in milliseconds and the relaunch marker in whole seconds, so this
  // one reading serves both: 1700000000500 gives 1700000000 for the marker.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(s.local() / "logs" / "pending-upload.json")
      << app_log::write_pending_lines({{now_ms - 1000, app_log::LineLevel::Warn, "left from the last run"}});
  std::ofstream(s.local() / "relaunch.json")
      << updater::write_relaunch_marker_json({true, now_ms / 1000, "0.4.8"});

  ASSERT_EQ(s.start(), std::nullopt);
  // start() returns as soon as the application is built, just before its thread enters run(), so
  // the loop may not be turning yet.
  ASSERT_TRUE(s.control().wait_running(10s));
  // Routed: reachable, signed out, so the onboarding page.
  EXPECT_TRUE(wait_main_url(s, server.url("/app/onboarding?lang=en")));

  auto lines = log_messages(s.local() / "logs" / "app.log");
  // The context's icon warning, made before the logger existed, is its first line, once.
  const std::string_view icon_warning =
      "failed to load the default window icon from the application icon resource: no icon resource on this platform";
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().ends_with(icon_warning)) << lines.front();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(icon_warning); }), 1);
  std::vector<std::string_view> order = {
      "Vornu 0.4.8 on windows  x86_64 | server=127.0.0.1:",
      "relaunched after an update; the window stays hidden",
      "open at login registered",
      "watching for system suspend",
      "updates are not configured in this build",
  };
  // Compares the position of each needle's first match with the one before. Unrelated lines may
  // lie between them and two needles may share a line: positions 1, 4, 4 pass, while 1, 4, 3 fail.
  // The assertion on the size comes first, since a missing line would otherwise count as a late
  // one.
  std::size_t last = 0;
  for (auto needle : order) {
    auto at = index_of(lines, needle);
    ASSERT_LT(at, lines.size()) << needle;
    EXPECT_GE(at, last) << needle;
    last = at;
  }
  EXPECT_NE(lines[index_of(lines, "Vornu 0.4.8")].find("override=true lang=en (windows)"), std::string::npos);

  // The unsent lines were taken up and their file consumed; the marker was used and removed.
  EXPECT_FALSE(std::filesystem::exists(s.local() / "logs" / "pending-upload.json"));
  auto st = s.state();
  ASSERT_TRUE(st);
  // The line from the last run has to stand ahead of those this run has logged, so that the queue
  // stays in time order.
  auto queued = st->log_queue->queued_lines();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front().msg, "left from the last run");
  EXPECT_FALSE(std::filesystem::exists(s.local() / "relaunch.json"));
  auto main = s.control().window_state("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->title, "Vornu \u2014 OVERRIDE: 127.0.0.1:" + std::to_string(server.port()));
  // The first page in the history is the bundled one; the service's onboarding page came later,
  // through routing.
  EXPECT_EQ(main->history.front(), "http://vornu.localhost/index.html");

  // Open at login: the machine-wide entry first, and the settings remember it.
  auto run = s.registry.get(platform::Hive::LocalMachine, login_item::run_key, "Vornu");
  ASSERT_TRUE(run);
  // The registry value is UTF-16. Its command ends in the same argument that
  // StartedAtLoginStaysHidden passes, so a start from this entry leaves the window hidden.
  EXPECT_EQ(text::utf16_to_utf8_lossy(run->data), "\"/opt/vornu/vornu\" --autostart");
  EXPECT_TRUE(st->settings->snapshot().launch_at_login_registered);
  EXPECT_NE(fs::read_file(s.roaming() / "settings.json").value_or("").find("\"launchAtLoginRegistered\": true"),
            std::string::npos);
  EXPECT_TRUE(s.control().power_watched());

  // The exit writes the unsent lines back.
  s.app()->exit(0);
  // Waiting for the exit code means the loop has ended, so the pending file read next is the one
  // the exit wrote. It was checked to be absent earlier, so it can't be the file this test made.
  EXPECT_EQ(s.exit_code(10s), 0);
  auto pending = fs::read_file(s.local() / "logs" / "pending-upload.json");
  ASSERT_TRUE(pending);
  auto saved = app_log::read_pending_lines(*pending);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->front().msg, "left from the last run");
  EXPECT_EQ(saved->back().msg, "exit");
}

TEST(Startup, StartedAtLoginStaysHidden) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  s.args.push_back("--autostart");
  ASSERT_EQ(s.start(), std::nullopt);
  auto main = s.control().window_state("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_LT(index_of(log_messages(s.local() / "logs" / "app.log"), "started at login; the window stays hidden"),
            log_messages(s.local() / "logs" / "app.log").size());
}

TEST(Routing, OfflineOnboardingUpdateAndHome) {
  // Nobody listens: offline, and no cookie is read.
  std::uint16_t dead_port;
  {
    // Binding a server and letting it go yields a port number that was free a moment ago, so
    // connections to it should be refused.
    StandInServer gone;
    dead_port = gone.port();
  }
  {
    // Declared before the app, so the quiet tasks are in place before start() and the real ones
    // return after the app is gone.
    testing::WithoutBackgroundWork quiet;  // the page loads and the events poll read it too
    StartedApp s;
    s.env.set("VORNU_SERVER_URL_OVERRIDE", fmt::format("http://127.0.0.1:{}", dead_port));
    ASSERT_EQ(s.start(), std::nullopt);
    EXPECT_TRUE(wait_main_url(s, "http://vornu.localhost/offline.html"));
    EXPECT_EQ(s.control().cookies().reads(), 0);
  }
  StandInServer server;
  // Any status counts as reachable.
  server.route("GET", "/api/app/config", testing::Reply::json(503, "{}"));
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  std::filesystem::create_directories(s.roaming());
  std::ofstream(s.roaming() / "settings.json") << R"({"appSetupDone": true})";
  ASSERT_EQ(s.start(), std::nullopt);
  EXPECT_TRUE(wait_main_url(s, server.url("/app/onboarding?lang=en")));  // set up, but signed out

  // The session cookie together with appSetupDone takes onboarding out of the way, which leaves
  // the minimum version to decide: this program is 0.4.8, below the 9.0.0 set here, so the update
  // page is due.
  s.control().cookies().set_cookies({{"better-auth.session_token", "abc"}});
  auto st = s.state();
  api::AppConfig config;
  config.minVersion["windows"] = "9.0.0";
  st->app_config->replace(config);
  s.runtime.block_on(window::route(s.app()));
  EXPECT_TRUE(wait_main_url(s, "http://vornu.localhost/update.html"));

  // Below the minimum while recording: the home page, not the update page.
  s.recorder->record();
  s.runtime.block_on(window::route(s.app()));
  EXPECT_TRUE(wait_main_url(s, server.url("/")));
  // Once the recording is over it no longer holds the update page back, so the minimum has to be
  // emptied as well before the home page can be expected.
  s.recorder->flags = 0;
  st->app_config->replace(api::AppConfig{});
  s.runtime.block_on(window::route(s.app()));
  EXPECT_TRUE(wait_main_url(s, server.url("/")));
}

TEST(MainWindowPolicy, OutsideLinksFileAndAcl) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  auto& c = s.control();
  // True means the window loads the address itself. False means it does not: the https and mailto
  // addresses turn up in opened() instead, while the file address is refused with a log line.
  EXPECT_EQ(c.page_navigate("main", server.url("/meetings/1")), true);
  EXPECT_EQ(c.page_navigate("main", "https://example.com/page"), false);
  EXPECT_EQ(c.page_navigate("main", "mailto:a@example.com"), false);
  auto opened = c.opened();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "https://example.com/page"), opened.end());
  EXPECT_NE(std::find(opened.begin(), opened.end(), "mailto:a@example.com"), opened.end());
  EXPECT_EQ(c.page_navigate("main", "file:///etc/passwd"), false);
  EXPECT_NE(index_of(log_messages(s.local() / "logs" / "app.log"), "blocked navigation to scheme file"),
            log_messages(s.local() / "logs" / "app.log").size());
  // A new window for a server page loads in the main window; none opens.
  EXPECT_EQ(c.page_new_window("main", server.url("/meetings/2")), false);
  EXPECT_EQ(c.window_labels().size(), 1u);

  // A page at another origin calling a local command, and a local page calling a bridge one.
  auto refused = c.invoke("main", "local_settings", json::Value(json::Object{}), "https://evil.example/");
  // A refusal still has to reach the page: answered says that a reply came, resolved that it was a
  // success. The calls here show that permission depends on the command and the calling page's
  // address together.
  ASSERT_TRUE(refused.answered);
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.rejection, "Command local_settings not allowed by ACL");
  auto bridge = c.invoke("main", "bridge_state", json::Value(json::Object{}), "http://vornu.localhost/settings.html");
  EXPECT_EQ(bridge.rejection, "Command bridge_state not allowed by ACL");
  // The service's page in "main" passes the permissions and is answered.
  auto granted = c.invoke("main", "bridge_state", json::Value(json::Object{}), server.url("/"));
  EXPECT_TRUE(granted.resolved) << granted.rejection;
  // What stands before the @ is user information, so the host is the part after it, although the
  // text begins with the service's own host and port. A comparison of leading text would grant
  // this call.
  auto userinfo = c.invoke("main", "bridge_state", json::Value(json::Object{}),
                           "http://127.0.0.1:" + std::to_string(server.port()) + "@evil.example/");
  EXPECT_EQ(userinfo.rejection, "Command bridge_state not allowed by ACL");
}

// A sign-in host is refused at once on the main thread; the browser sign-in runs on the runtime.
TEST(MainWindowPolicy, ASignInHostStartsTheBrowserSignInFromTheRuntime) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  auto sv = s.app()->try_state<app::Services>();
  ASSERT_TRUE(sv);
  // Guards the list below, which the runtime's threads fill while the test thread reads it.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> sign_ins;  // thread, address
  // Replaced before the first navigation, so no real browser opens. Returning an empty value
  // reports success to the sign-in.
  sv->browser_sign_in.open_browser = [&](const std::string& address) -> std::expected<void, std::string> {
    std::lock_guard lock(m);
    sign_ins.emplace_back(rt::thread_name(), address);
    return {};
  };
  auto& c = s.control();
  const std::string hosts[] = {"https://accounts.google.com/signin", "https://" + std::string(config::sign_in_host) + "/x"};
  for (const auto& url : hosts) EXPECT_EQ(c.page_navigate("main", url), false) << url;
  // The refusals above are immediate, but the sign-ins arrive later from the runtime. The lock is
  // taken inside the condition and released between polls; holding it across the wait would keep
  // the workers from adding their entries.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return sign_ins.size() == 2;
  }));
  std::lock_guard lock(m);
  for (const auto& [thread, address] : sign_ins) {
    EXPECT_EQ(thread, "vornu-runtime-worker");
    EXPECT_TRUE(address.starts_with(server.url("/app/login"))) << address;
  }
  // The sign-in hosts must not be opened as ordinary outside links: the browser is sent to the
  // service's login page instead.
  auto opened = c.opened();
  for (const auto& url : hosts) EXPECT_EQ(std::find(opened.begin(), opened.end(), url), opened.end()) << url;
}

TEST(Quit, WhileRecordingAsksStopsWithQuitAndExitsZero) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  s.recorder->record();
  // The upload outlasts the stop, so the exit has to wait for it; the busy flags are expected to
  // be zero by the time the exit code is there.
  s.recorder->upload_takes = 100ms;
  s.control().quit_command();  // the signal's path; the dialog gets the stand-in's default answer
  EXPECT_EQ(s.exit_code(20s), 0);
  auto dialogs = s.control().shown_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].dialog.title, "Recording in progress");
  EXPECT_TRUE(dialogs[0].answer);
  EXPECT_EQ(s.recorder->stop_triggers(), std::vector{api::StopTrigger::Quit});
  EXPECT_EQ(s.recorder->busy_flags(), 0u);
  EXPECT_EQ(s.recorder->shutdown_closes, 1);
  EXPECT_TRUE(std::filesystem::exists(s.local() / "logs" / "pending-upload.json"));
}

TEST(Quit, CancelledKeepsRunningAndClosingTheWindowHidesIt) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  s.recorder->record();
  // Set before the quit command, because the dialog would otherwise get the default answer, which
  // accepts the quit.
  s.control().script_dialog(false);
  s.control().quit_command();
  for (int i = 0; i < 500 && s.control().shown_dialogs().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The dialog has been waited for, up to 500 times 10 ms or 5 s, so these 200 ms cover the time
  // after the answer, when a wrong exit would happen.
  EXPECT_EQ(s.exit_code(200ms), std::nullopt);
  EXPECT_FALSE(s.state()->quitting.load());
  // Closing the main window while recording hides it, with one notice.
  EXPECT_EQ(s.control().fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), true);
  // True means the close was held back. The second close hides the window again but must not add a
  // second notice.
  EXPECT_EQ(s.control().fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), true);
  EXPECT_FALSE(s.control().window_state("main")->visible);
  auto notices = s.control().notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Vornu");
  EXPECT_EQ(notices[0].body, "Vornu is still recording. Use the tray icon to stop.");
}

TEST(Suspend, WhileRecordingStopsWithSleepWithinTwoSeconds) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  s.recorder->record();
  // The power event is handled before fire_power returns, so the elapsed time covers the stop and
  // the trigger can be read without waiting.
  auto started = std::chrono::steady_clock::now();
  s.control().fire_power(shell::PowerEvent::Suspend);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(s.recorder->stop_triggers(), std::vector{api::StopTrigger::Sleep});
}

TEST(SecondStart, TheMainWindowComesForward) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  s.args.push_back("--autostart");
  ASSERT_EQ(s.start(), std::nullopt);
  EXPECT_FALSE(s.control().window_state("main")->visible);
  s.control().second_start({"/opt/vornu/vornu"}, "/");
  for (int i = 0; i < 500 && !s.control().window_state("main")->visible; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s.control().window_state("main")->visible);
}

TEST(WindowEvents, FocusRefreshesStaleMeetingsAndCloseFollowsTheRules) {
  StandInServer server;
  // The refresh stands in for the program's own and counts the requests it is woken for; the
  // refresh times are the test's.
  auto woken = std::make_shared<std::atomic<int>>(0);
  auto saved = background::tasks();
  background::tasks().refresh_meetings = [woken](shell::App app) -> rt::Task<void> {
    auto d = app->try_state<state::Detection>();
    // The loop below has no end, so the task gives up its application handle and keeps just the
    // detection state alive.
    app.reset();
    for (;;) {
      co_await d->refresh_requested.notified();
      ++*woken;
    }
  };
  // Declared before the app and so destroyed after it: the counting task stays in the table until
  // the app has shut down, even when an assertion leaves the test early.
  struct Restore {
    background::BackgroundTasks saved;
    ~Restore() { background::tasks() = saved; }
  } restore{saved};
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  auto& c = s.control();
  auto log_file = s.local() / "logs" / "app.log";
  auto refreshes = [&] {
    auto lines = log_messages(log_file);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("meeting detection: refreshing the upcoming meetings (window focused)") != std::string::npos;
    });
  };
  auto detection = s.app()->try_state<state::Detection>();
  ASSERT_TRUE(detection);
  EXPECT_EQ(c.fire_window_event("main", shell::WindowEvent::Kind::Focused, true), false);
  // The log line is written before the event call returns, so it is counted at once; the wake-up
  // passes through the runtime and is waited for.
  EXPECT_EQ(refreshes(), 1);
  EXPECT_TRUE(wait_until([&] { return woken->load() == 1; }));
  {
    std::lock_guard lock(detection->refresh_time_mutex);
    // One second short of the 60 s limit: gaining the focus must not refresh yet, and losing it
    // must not either. The later case moves the time to 60 s, where gaining the focus does
    // refresh.
    detection->last_refresh_started = std::chrono::steady_clock::now() - 59s;
  }
  c.fire_window_event("main", shell::WindowEvent::Kind::Focused, true);
  c.fire_window_event("main", shell::WindowEvent::Kind::Focused, false);
  EXPECT_EQ(refreshes(), 1);
  {
    std::lock_guard lock(detection->refresh_time_mutex);
    detection->last_refresh_started = std::chrono::steady_clock::now() - 60s;
  }
  c.fire_window_event("main", shell::WindowEvent::Kind::Focused, true);
  EXPECT_EQ(refreshes(), 2);
  EXPECT_TRUE(wait_until([&] { return woken->load() == 2; }));

  // Idle with the notice settings on (their defaults): hidden, the keep-running notice once.
  EXPECT_EQ(c.fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), true);
  EXPECT_EQ(c.fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), true);
  auto notices = c.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body,
            "Vornu keeps running in the system tray and lets you know when a meeting starts. Quit from the tray icon.");
  // Only an upload: the busy notice, once, beside the keep-running one.
  s.recorder->flags = 0x100;
  EXPECT_EQ(c.fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), true);
  s.recorder->record();
  // Recording is now added to the upload, but the busy notice has already been given, so the
  // window is hidden without a third notice.
  EXPECT_EQ(c.fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), true);
  notices = c.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].body, "Vornu is still uploading the recording and keeps running until it is done.");
  // Quitting: the window closes as asked.
  s.state()->quitting = true;
  EXPECT_EQ(c.fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), false);
  EXPECT_EQ(c.notices().size(), 2u);
}

TEST(WindowEvents, WithTheNoticeSettingsOffAnIdleCloseEndsTheProgram) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  std::filesystem::create_directories(s.roaming());
  std::ofstream(s.roaming() / "settings.json")
      << R"({"notifyBeforeMeetings": false, "notifyOnCalls": false, "remindBeforeMeetings": false})";
  ASSERT_EQ(s.start(), std::nullopt);
  // With all three notice settings off, nothing needs the idle program in the background, so the
  // close is let through and no keep-running notice appears.
  EXPECT_EQ(s.control().fire_window_event("main", shell::WindowEvent::Kind::CloseRequested), false);
  EXPECT_TRUE(s.control().notices().empty());
  EXPECT_EQ(s.exit_code(10s), 0);  // the last window went away while idle
  EXPECT_TRUE(std::filesystem::exists(s.local() / "logs" / "pending-upload.json"));
}

}  // namespace
}  // namespace vornu

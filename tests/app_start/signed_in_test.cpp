// The program's sign-in and background work through its own set-up: the browser sign-in
// answered by a second start, page loads switching signed in and out, the events long poll,
// the wake after a clock step resuming a stored recording, and the update task's absence.
#include <gtest/gtest.h>

#include <ranges>

#include <fstream>

#include "app/app_main.hpp"
#include "app/shell/background.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/pairing/pairing.hpp"
#include "app/shell/services.hpp"
#include "core/recorder/chunk_writer.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "core/store/session_store.hpp"
#include "started_app.hpp"
#include "support/auth_service.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"

using vornu::testing::eventually;

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::StandInServer;
using testing::StartedApp;
using testing::log_text;
using testing::occurrences;

bool logged(const StartedApp& s, std::string_view line, std::size_t times = 1) {
  return eventually([&] { return occurrences(log_text(s), line) >= times; });
}

// The program started a second time with `args` after its path, as the browser does with a
// link: the start hands them to the running instance and ends without a window.
void second_start(const StartedApp& s, const std::string& link) {
  auto context = app::build_app_context_on_large_stack();
  ASSERT_TRUE(context) << context.error();
  shell::headless::Options o;
  o.args = {"/opt/vornu/vornu", link};
  o.runtime_dir = s.runtime_dir();
  o.local_data_base = s.dir.path / "local";
  o.roaming_data_base = s.dir.path / "roaming";
  o.handle_signals = false;
  bool setup_ran = false;
  auto b = app::make_builder([&](shell::App) -> shell::Result<> {
    setup_ran = true;
    return {};
  });
  auto r = shell::headless::build(std::move(b), std::move(*context), std::move(o));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().handed_over) << r.error().text;
  EXPECT_FALSE(setup_ran);
}

std::string query_of(const std::string& address, std::string_view key) {
  auto u = url::Url::parse(address);
  if (!u) return {};
  return pairing::query_value(*u, key).value_or("");
}

// Puts a slot of this build back as it was, after the application declared later has gone.
template <class T>
struct RestoreSlot {
  T& slot;
  T saved;
  explicit RestoreSlot(T& s) : slot(s), saved(s) {}
  ~RestoreSlot() { slot = saved; }
};

std::string main_url(const StartedApp& s) {
  auto w = s.control().window_state("main");
  return w ? w->url : std::string();
}

TEST(SignIn, ALinkFromASecondStartCompletesTheBrowserSignIn) {
  StandInServer server;
  testing::AuthService service;
  service.attach(server);
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.control().wait_running(10s));
  ASSERT_TRUE(eventually([&] { return main_url(s) == server.url("/app/onboarding?lang=en"); }));

  // The service's page sends the main window to the sign-in host: the browser gets the login.
  ASSERT_TRUE(s.control().page_navigate("main", "https://auth.vornu.example/sign-in"));
  auto shown_pages = s.control().window_state("main")->history;
  for (const auto& shown : shown_pages)
    EXPECT_FALSE(shown.starts_with("https://auth.vornu.example")) << shown;
  // The navigation is refused at once; the sign-in follows on the runtime.
  std::string login;
  EXPECT_TRUE(eventually([&] {
    for (const auto& o : s.control().opened())
      if (o.starts_with(server.base_url() + "/app/login?pair=")) login = o;
    return !login.empty();
  }));
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(query_of(login, "scheme"), "vornu");
  EXPECT_EQ(query_of(login, "app_lang"), "en");
  EXPECT_EQ(query_of(login, "code_challenge").size(), 43u);
  std::string nonce = query_of(login, "pair");
  ASSERT_EQ(nonce.size(), 43u);
  EXPECT_TRUE(eventually([&] { return main_url(s) == "http://vornu.localhost/signin.html?waiting=1"; }));

  service.expect_code("code-5f1e", query_of(login, "code_challenge"), "better-auth.session_token", "fromBrowser");
  const std::string link = "vornu://auth?s=" + nonce + "&code=code-5f1e";
  second_start(s, link);
  ASSERT_TRUE(eventually([&] { return !s.control().cookies().stored().empty(); }));
  // The stored cookie opens the home page, whose load finds the sign-in.
  EXPECT_TRUE(logged(s, "sign-in: session received from the browser"));
  EXPECT_TRUE(logged(s, "signed in"));
  EXPECT_TRUE(eventually([&] { return s.state()->signed_in.load(); }));
  EXPECT_TRUE(eventually([&] { return main_url(s) == server.url("/app/onboarding?lang=en"); }));
  EXPECT_TRUE(s.control().window_state("main")->visible);

  // The same link again: the pairing was used.
  second_start(s, link);
  EXPECT_TRUE(logged(s, "deep link rejected: no pending pairing"));

  auto stored = s.control().cookies().stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "better-auth.session_token");
  EXPECT_EQ(stored[0].value, "fromBrowser");
  EXPECT_EQ(stored[0].domain, "127.0.0.1");
  EXPECT_EQ(stored[0].path, "/");
  EXPECT_TRUE(stored[0].http_only);
  EXPECT_FALSE(stored[0].secure);
  auto in_30_days = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() + std::chrono::days(30)).time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(stored[0].expires), static_cast<double>(in_30_days), 60.0);
  EXPECT_EQ(service.exchanges(), 1u);
  EXPECT_FALSE(service.exchange_saw_credential());

  auto text = log_text(s);
  EXPECT_EQ(occurrences(text, "deep link rejected"), 1u);
  for (const auto& secret : {std::string("fromBrowser"), std::string("code-5f1e"), nonce})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(SignIn, PageLoadsWithAndWithoutTheCookieSwitchSignedInAndOut) {
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.control().wait_running(10s));
  // The start-up task's own routing first, so it cannot land after the pages below.
  ASSERT_TRUE(eventually([&] { return main_url(s) == server.url("/app/onboarding?lang=en"); }));
  auto& c = s.control();

  c.cookies().set_cookies({{"vornu_lang", "ja"}, {"better-auth.session_token", "tok"}});
  ASSERT_TRUE(c.fire_page_load("main", server.url("/"), shell::PageLoad::Finished));
  EXPECT_TRUE(logged(s, "signed in"));
  // The service's language cookie became the app language.
  EXPECT_TRUE(eventually([&] { return !s.state()->english(); }));
  EXPECT_TRUE(logged(s, "language: ja (from the cookie)"));

  // Signed out onto the service's login page that leads to the onboarding: the local sign-in page.
  c.cookies().set_cookies({});
  ASSERT_TRUE(c.fire_page_load("main", server.url("/login?next=%2Fapp%2Fonboarding%3Fstep%3D2"),
                               shell::PageLoad::Finished));
  EXPECT_TRUE(logged(s, "signed out"));
  EXPECT_TRUE(eventually([&] { return main_url(s) == "http://vornu.localhost/signin.html"; }));
  EXPECT_FALSE(s.state()->signed_in.load());
  // Another login page, still signed out: the onboarding in the app language, no second line.
  ASSERT_TRUE(c.fire_page_load("main", server.url("/login?next=/meetings/7"), shell::PageLoad::Finished));
  EXPECT_TRUE(eventually([&] { return main_url(s) == server.url("/app/onboarding?lang=ja"); }));
  // The app-configuration refresh's "app config not updated: not signed in" is not one of them.
  auto sign_in_lines = [&] {
    std::string kept;
    for (const auto& line : std::views::split(log_text(s), '\n'))
      if (std::string_view l(line.begin(), line.end()); !l.contains("app config not updated")) kept.append(l).push_back('\n');
    return kept;
  };
  EXPECT_EQ(occurrences(sign_in_lines(), "signed out"), 1u);
  EXPECT_EQ(occurrences(sign_in_lines(), "signed in"), 1u);
}

TEST(Background, TheEventsLongPollReachesTheServiceAndAsksForARefresh) {
  StandInServer server;
  testing::AuthService service;
  service.attach(server);
  service.set_hold_scale(20.0);  // a held poll lasts 0.5 s instead of 25
  service.push_kinds({"meetings", "calendar"});
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_TRUE(s.secrets->write_secret("com.kestranlabs.vornu", "apiKey", "vk_events_test"));
  ASSERT_EQ(s.start(), std::nullopt);
  EXPECT_TRUE(logged(s, "meeting detection: refreshing the upcoming meetings (push: meetings,calendar)"));
  // The wake reaches the upcoming-meetings refresh: a second request after the one at start.
  EXPECT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/api/meetings/upcoming";
    return n >= 2;
  }));
  // The next request goes on from the answer's cursor, with the key.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : server.requests())
      if (r.target == "/api/events?since=1&wait=25") return true;
    return false;
  }));
  for (const auto& r : server.requests())
    if (r.path.starts_with("/api/events")) EXPECT_EQ(r.header("Authorization"), "Bearer vk_events_test");
}

// A clock that can be stepped forward, as when the computer wakes from sleep.
class SteppedClock final : public Clock {
 public:
  UtcTime utc_now() const override { return system_.utc_now() + std::chrono::seconds(offset_.load()); }
  MonoTime monotonic_now() const override { return system_.monotonic_now(); }
  void step(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  SystemClock system_;
  std::atomic<std::int64_t> offset_{0};
};

// The start-up's sending of unsent recordings as this build does it, with its end made known.
rt::Task<void> send_and_mark(shell::App app, std::atomic<bool>* done) {
  auto sv = app->try_state<app::Services>();
  if (sv && sv->resumption) co_await background::send_unsent_recordings(sv->resumption);
  done->store(true);
}

TEST(Background, AClockStepResumesAStoredRecordingOnceThroughTheRecorder) {
  RestoreSlot restore(background::tasks().send_unsent_recordings);
  std::atomic<bool> startup_sent{false};
  testing::ServiceModel model;
  StandInServer server;
  server.set_model(model.hook());
  StartedApp s;
  auto clock = std::make_shared<SteppedClock>();
  s.clock = clock;
  s.core_recorder = true;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());

  // A recording of an earlier run, one chunk written and not sent.
  const std::string id = "5e0000bb-0000-4000-8000-0000000000bb";
  model.add_recording(id);
  model.set_processing_polls(0);
  {
    auto store = std::make_shared<SessionStore>(s.local() / "recordings", platform::local_folder_links());
    std::filesystem::create_directories(s.local() / "recordings");
    SessionRecord r;
    r.id = id;
    r.started_at = clock->utc_now() - std::chrono::hours(1);
    r.server_base = server.base_url() + "/";
    r.phase = SessionPhase::Uploading;
    ASSERT_TRUE(store_save_session(*store, r));
    auto ours = s.local() / "recordings" / id / "ours";
    std::filesystem::create_directories(ours);
    auto flac = encode_flac_chunk(std::vector<std::int16_t>(16000, 0));
    ASSERT_TRUE(flac);
    std::ofstream(ours / "00000.flac", std::ios::binary) << *flac;
  }
  // Signed out at start: the start-up's sending leaves it waiting for a sign-in.
  background::tasks().send_unsent_recordings = [&startup_sent](shell::App a) {
    return send_and_mark(std::move(a), &startup_sent);
  };
  ASSERT_EQ(s.start(), std::nullopt);
  ASSERT_TRUE(s.control().wait_running(10s));
  ASSERT_TRUE(eventually([&] { return startup_sent.load(); }));
  EXPECT_TRUE(model.recording(id)->finish_bodies.empty());

  // Signed in behind the program's back (no page load); the clock steps, and as the wake's
  // pass starts a periodic one starts too. The slow status answer makes them overlap.
  model.script_faults(testing::Endpoint::Status, {testing::Fault::late(400ms)});
  s.control().cookies().set_cookies({{"better-auth.session_token", "tok"}});
  clock->step(20s);
  ASSERT_TRUE(logged(s, "s of sleep"));
  background::resume_pending_uploads(s.app(), "periodic");
  ASSERT_TRUE(eventually([&] { return s.control().notices().size() == 1; }, 30s)) << log_text(s);
  EXPECT_EQ(s.control().notices()[0].body, "1 recording(s) have been uploaded.");
  auto text = log_text(s);
  EXPECT_NE(text.find("resumed after about 2"), std::string::npos);
  EXPECT_EQ(occurrences(text, "resume ("), 1u) << text;
  EXPECT_EQ(occurrences(text, "1 session(s), 1 done, 0 left"), 1u) << text;
  auto log = model.recording(id);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->finish_bodies.size(), 1u);
  EXPECT_EQ(log->puts["ours"][0], 1u);
  for (const auto& r : server.requests())
    if (r.path.starts_with("/api/recordings/")) EXPECT_EQ(r.header("Cookie"), "better-auth.session_token=tok") << r.target;
  EXPECT_TRUE(eventually([&] { return store_list_sessions(*s.state()->sessions).empty(); }));
}

TEST(Background, ARecordingOfTheProgramsRecorderEndsInItsOneNotice) {
  namespace pa = platform::audio;
  struct Case {
    std::string final_status;
    std::optional<std::string> error;
    std::string notice;
  };
  const Case cases[] = {
      {"done", std::nullopt, "The recording has been processed."},
      {"failed", "too short", "EN failure: too short"},
  };
  RestoreSlot restore(app::failure_text());
  app::failure_text() = [](const SessionFailure& f, bool english) {
    return std::string(english ? "EN failure: " : "JA failure: ") + session_failure_fmt(f);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_status);
    testing::ServiceModel model;
    model.set_final_status(c.final_status, c.error);
    StandInServer server;
    server.set_model(model.hook());
    StartedApp s;
    s.ready_to_record(server.base_url(), "vk_processed_test");
    ASSERT_EQ(s.start(), std::nullopt);
    auto st = s.state();
    auto started = s.runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
    ASSERT_EQ(started.kind, StartOutcome::Kind::Started);
    s.runtime.block_on(stop_recording(st->recorder));
    ASSERT_TRUE(eventually([&] { return !s.control().notices().empty(); }, 30s)) << model.summary();
    // Later status changes of the same ended recording show nothing more.
    EXPECT_TRUE(eventually([&] { return st->recorder_link->busy_flags() == 0; }));
    auto notices = s.control().notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Vornu");
    EXPECT_EQ(notices[0].body, c.notice);
  }
}

TEST(Background, WithoutAnUpdaterKeyTheUpdateTaskNeverStarts) {
  RestoreSlot restore(app::update_task());
  std::atomic<int> started{0};
  StandInServer server;
  StartedApp s;
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_TRUE(s.secrets->write_secret("com.kestranlabs.vornu", "apiKey", "vk_update_test"));
  // This build's task, counted: set-up decides before it returns.
  app::update_task() = [&started, previous = restore.saved](shell::App a) {
    ++started;
    return previous(std::move(a));
  };
  ASSERT_EQ(s.start(), std::nullopt);
  EXPECT_TRUE(logged(s, "updates are not configured in this build"));
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(occurrences(log_text(s), "update check"), 0u);
}

}  // namespace
}  // namespace vornu

/*
 * Checks how a page load turns the session cookie into sign-in and sign-out reactions, and where a
 * signed-out login page leads. The fixture's deps builds a SignInState whose cookie reads come
 * from a script and whose hooks mostly count calls or record arguments in the fixture. The tests
 * run on_sign_in_changed to completion and then look at those records, the log and the shared
 * Detection. The signed-in flag and Detection belong to the fixture, not to one deps call, so they
 * carry over between checks.
 */
#include <gtest/gtest.h>

#include "api/fake_transport.hpp"
#include "api/run_sync.hpp"
#include "signin/run_task.hpp"

#include <boost/asio/detached.hpp>
#include "app/strings/strings.hpp"
#include "core/signin/sign_in_state.hpp"
#include "support/log_capture.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace vornu::signin;

namespace {

api::CookieRead signed_in_read(std::optional<api::CookieLanguage> lang = std::nullopt) {
  return api::CookieRead{std::string("a=1; better-auth.session_token=tok"), lang};
}

// The hooks made by deps capture this, so a SignInState from here must not be used after the
// fixture is gone.
struct StateFixture : ::testing::Test {
  vt::LogCapture logs;
  std::shared_ptr<vt::ScriptedCookieReader> reader;
  std::shared_ptr<Detection> detection = std::make_shared<Detection>();
  std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(false);
  bool english = true;
  std::size_t unsent = 0;
  int woken = 0, sends = 0, local_sign_in = 0;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> server_pages;
  std::vector<api::CookieLanguage> languages;

  SignInState deps(std::vector<api::CookieRead> reads) {
    // A script of one read serves repeated checks: the first test below makes two checks and gets
    // the language both times.
    reader = std::make_shared<vt::ScriptedCookieReader>(std::move(reads));
    SignInState d;
    d.credentials = std::make_shared<api::CredentialSource>(reader, std::nullopt);
    d.signed_in = signed_in;
    d.detection = detection;
    d.base_url = "https://app.example";
    d.english = [this] { return english; };
    d.set_language_from_cookie = [this](api::CookieLanguage l) { languages.push_back(l); };
    d.wake_waiting_uploads = [this] { ++woken; };
    d.spawn_send_pending = [this] { ++sends; };
    d.count_unsent = [this] { return unsent; };
    d.unsent_notice_body = [](std::size_t n, bool en) { return strings::with_count(strings::table(en).signed_out_unsent, n); };
    d.notify = [this](const std::string& t, const std::string& b) { notices.emplace_back(t, b); };
    d.open_local_sign_in = [this] { ++local_sign_in; };
    d.open_server_page = [this](const std::string& a) { server_pages.push_back(a); };
    return d;
  }
};

}  // namespace

TEST_F(StateFixture, FirstSignedInLoadReactsOnceThenOnlyReadsTheCookie) {
  auto d = deps({signed_in_read(api::CookieLanguage::Japanese)});
  detection->signed_out = true;
  ASSERT_FALSE(detection->refresh_requested.has_permit());
  vt::run_task(on_sign_in_changed(d, "https://app.example/"));
  EXPECT_TRUE(logs.contains("signed in", "vornu::signin"));
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(sends, 1);
  EXPECT_FALSE(detection->signed_out);
  EXPECT_TRUE(detection->refresh_requested.has_permit());
  // The flag is already true, so this check still reads the cookie and applies its language but
  // wakes and sends nothing.
  vt::run_task(on_sign_in_changed(d, "https://app.example/meetings"));
  EXPECT_EQ(logs.count("signed in"), 1u);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(reader->count, 2);
  EXPECT_EQ(languages.size(), 2u);  // applied on every check
  EXPECT_EQ(languages[0], api::CookieLanguage::Japanese);
}

TEST_F(StateFixture, SignOutForgetsMeetingsAndCountsUnsentRecordings) {
  struct Case {
    bool english;
    std::size_t unsent;
    std::string body;
  } cases[] = {
      {true, 2,
       "You are signed out. 2 recording(s) have not been sent. Open Recordings to sign in and send them, or delete them."},
      {false, 3, "ログアウトしました。未送信の録音が 3 件あります。「録音の一覧」で、ログインして送るか、消すかを選べます。"},
      {true, 0, ""},
  };
  for (const auto& c : cases) {
    logs.clear();
    notices.clear();
    // Each case must start signed out: the first scripted read then signs in, and the second, an
    // empty one, signs out.
    signed_in->store(false);
    english = c.english;
    unsent = c.unsent;
    auto d = deps({signed_in_read(), api::CookieRead{}});
    DetectionState s;
    // Gives the sign-out something to clear: two upcoming meetings, one live recording, one
    // reminder meeting and the loaded flag.
    s.upcoming.resize(2);
    s.live_recordings.resize(1);
    detection->set_state(s);
    detection->set_reminder_meetings(std::vector<api::UpcomingMeeting>(1));
    detection->meetings_loaded = true;
    vt::run_task(on_sign_in_changed(d, "https://app.example/"));
    vt::run_task(on_sign_in_changed(d, "https://app.example/meetings"));
    EXPECT_TRUE(logs.contains("signed out", "vornu::signin"));
    EXPECT_TRUE(detection->state_snapshot().upcoming.empty());
    EXPECT_TRUE(detection->state_snapshot().live_recordings.empty());
    EXPECT_TRUE(detection->reminder_meetings().empty());
    EXPECT_FALSE(detection->meetings_loaded);
    if (c.unsent == 0) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].first, "Vornu");
      EXPECT_EQ(notices[0].second, c.body);
    }
    EXPECT_TRUE(server_pages.empty());  // "/meetings" is not the login page
  }
}

TEST_F(StateFixture, SignedOutLoginPageRoutesByNext) {
  struct Case {
    std::string page;
    LoginRoute want;
  } cases[] = {
      {"https://app.example/login?next=/app/onboarding", LoginRoute::LocalSignIn},
      {"https://app.example/login?next=%2Fapp%2Fonboarding%3Fstep%3D2", LoginRoute::LocalSignIn},
      {"https://app.example/login?a=1&next=/app/onboarding/x", LoginRoute::LocalSignIn},
      {"https://app.example/loginx?next=/app/onboardingx", LoginRoute::Onboarding},
      {"https://app.example/login?next=/meetings/1", LoginRoute::Onboarding},
      {"https://app.example/login", LoginRoute::Onboarding},
      {"https://APP.example:443/login", LoginRoute::Onboarding},
      {"https://app.example:8443/login", LoginRoute::None},
      {"https://other.example/login", LoginRoute::None},
      {"http://app.example/login", LoginRoute::None},
      {"https://app.example/logi", LoginRoute::None},
  };
  for (const auto& c : cases) EXPECT_EQ(login_page_route(c.page, "https://app.example"), c.want) << c.page;

  english = false;
  // signed_in is false and the cookie is missing, so the sign-in state does not change, yet the
  // login page is still routed.
  auto d = deps({api::CookieRead{}});
  vt::run_task(on_sign_in_changed(d, "https://app.example/login?next=/meetings/1"));
  ASSERT_EQ(server_pages.size(), 1u);
  EXPECT_EQ(server_pages[0], "https://app.example/app/onboarding?lang=ja");
  // The second question mark belongs to the value of next, which is /app/onboarding?x and so leads
  // to the local sign-in.
  vt::run_task(on_sign_in_changed(d, "https://app.example/login?next=/app/onboarding?x"));
  EXPECT_EQ(local_sign_in, 1);
  EXPECT_FALSE(logs.contains("signed out"));  // never signed in
  EXPECT_TRUE(notices.empty());
}

TEST_F(StateFixture, ConcurrentChecksReactOnce) {
  auto d = deps({signed_in_read()});
  boost::asio::io_context io;
  // One thread runs all four, so they can interleave only where a check suspends; the first to
  // flip signed_in reacts and the rest must find it set.
  for (int i = 0; i < 4; ++i) boost::asio::co_spawn(io, on_sign_in_changed(d, "https://app.example/"), boost::asio::detached);
  io.run();
  EXPECT_EQ(logs.count("signed in"), 1u);
  EXPECT_EQ(sends, 1);
}

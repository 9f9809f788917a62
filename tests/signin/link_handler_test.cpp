/*
 * Runs a browser sign-in from both ends without a browser, window or network. The outgoing half
 * puts a pairing in a slot and opens a login address; the incoming half checks returned links
 * against that slot. One fixture builds both, so they share the slot and the test clock, and their
 * callbacks write into one record that the tests read back. Session and auth links need a sign-in
 * first, and an accepted one empties the slot, while connect and join links work without a
 * pairing.
 */
#include <gtest/gtest.h>

#include "core/pairing/browser_sign_in.hpp"
#include "signin/test_clock.hpp"
#include "support/log_capture.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace vornu::pairing;

namespace {

// Filled by the callbacks in place of real effects, so an empty vector or a zero counter shows
// that a callback did not run.
struct Recorded {
  std::vector<SessionCookie> stored;
  std::vector<std::pair<std::string, std::string>> exchanges;
  std::vector<std::string> navigations;
  std::vector<std::string> tenants;
  std::vector<std::string> opened;
  int shown = 0;
  int waiting = 0;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<vt::TestClock> clock = std::make_shared<vt::TestClock>();
  std::shared_ptr<PairingSlot> slot = std::make_shared<PairingSlot>();
  Recorded rec;
  vt::LogCapture logs;
  // Read when navigate_main runs, not when the handler is built; once false, the callback returns
  // false and records nothing.
  bool main_window = true;

  // Each call builds a new value, yet repeated sign-ins meet in the same slot and clock. The
  // callbacks hold a pointer to the fixture, so the value must not outlive it.
  BrowserSignIn sign_in() {
    BrowserSignIn d;
    d.base_url = "https://app.example";
    d.slot = slot;
    d.clock = clock;
    d.tenant_key = [] { return std::optional<std::string>("acme"); };
    d.english = [] { return true; };
    d.open_browser = [this](const std::string& a) -> std::expected<void, std::string> {
      rec.opened.push_back(a);
      return {};
    };
    d.show_waiting_page = [this] { ++rec.waiting; };
    return d;
  }

  LinkHandler handler() {
    LinkHandler h;
    h.base_url = "https://app.example/base?q=1";
    h.slot = slot;
    h.clock = clock;
    h.spawn_store_session = [this](SessionCookie c) { rec.stored.push_back(std::move(c)); };
    h.spawn_exchange = [this](std::string code, std::string v) { rec.exchanges.emplace_back(code, v); };
    h.navigate_main = [this](const std::string& a) {
      if (!main_window) return false;
      rec.navigations.push_back(a);
      return true;
    };
    h.show_main_window = [this] { ++rec.shown; };
    h.store_tenant_key = [this](const std::string& t) { rec.tenants.push_back(t); };
    return h;
  }

  // Dereferences the copied pairing without a check, so call it only while the slot is filled.
  std::string nonce() { return slot->copy()->nonce; }
};

}  // namespace

TEST_F(Fixture, SignInOpensTheLoginPageAndStoresThePairing) {
  start_browser_sign_in(sign_in(), false);
  ASSERT_EQ(rec.opened.size(), 1u);
  auto p = slot->copy();
  ASSERT_TRUE(p);
  // The secrets are random, so the expected address is rebuilt from the stored pairing. The page
  // gets code_challenge(verifier); the verifier itself stays in the slot for the later exchange.
  EXPECT_EQ(rec.opened[0], "https://app.example/app/login?pair=" + p->nonce + "&scheme=vornu&code_challenge=" +
                               code_challenge(p->verifier) + "&tenant=acme&app_lang=en");
  EXPECT_EQ(p->expiry, clock->monotonic_now() + std::chrono::seconds(600));
  EXPECT_EQ(rec.waiting, 0);
  EXPECT_EQ(logs.count("sign-in started in the browser"), 1u);

  start_browser_sign_in(sign_in(), true);
  EXPECT_EQ(rec.waiting, 1);
  EXPECT_NE(slot->copy()->nonce, p->nonce);  // the newer sign-in replaces the older
}

TEST_F(Fixture, FailingRandomSourceStoresNothingOpensNothingAndLogsAnError) {
  auto d = sign_in();
  // Returning false means that no random bytes could be had. The sign-in must then leave the slot,
  // the browser and the waiting page alone, even though the page is asked for with true.
  d.random = [](std::span<unsigned char>) { return false; };
  start_browser_sign_in(d, true);
  EXPECT_FALSE(slot->copy());
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_EQ(rec.waiting, 0);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "vornu::signin");
}

TEST_F(Fixture, BrowserFailureKeepsThePairing) {
  auto d = sign_in();
  d.open_browser = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no handler"); };
  start_browser_sign_in(d, false);
  EXPECT_TRUE(slot->copy());
  EXPECT_TRUE(logs.contains("cannot open the default browser: no handler", "vornu::signin"));
}

TEST_F(Fixture, SessionLinkStoresTheCookieOnceAndASecondIdenticalLinkIsRefused) {
  start_browser_sign_in(sign_in(), false);
  // Percent escapes are decoded, but a plus sign does not become a space: tok%2Bv+1 arrives as
  // tok+v+1.
  std::string l = "vornu://session?s=" + nonce() + "&n=better-auth.session_token&v=tok%2Bv+1";
  handle_deep_link(handler(), {l});
  ASSERT_EQ(rec.stored.size(), 1u);
  EXPECT_EQ(rec.stored[0].name, "better-auth.session_token");
  EXPECT_EQ(rec.stored[0].value, "tok+v+1");
  // Accepting the link takes the pairing out of the slot, which is why the identical link then
  // fails with no pending pairing instead of storing a second cookie.
  EXPECT_FALSE(slot->copy());
  handle_deep_link(handler(), {l});
  EXPECT_EQ(rec.stored.size(), 1u);
  EXPECT_EQ(logs.count("deep link rejected: no pending pairing"), 1u);
}

TEST_F(Fixture, AuthLinkStartsTheExchangeWithTheVerifier) {
  start_browser_sign_in(sign_in(), false);
  auto p = *slot->copy();
  // The scheme matches in upper case and the code may come before the nonce. A code of 512
  // characters passes; the refusal table below has one of 513.
  handle_deep_link(handler(), {"VORNU://auth?code=" + std::string(512, 'c') + "&s=" + p.nonce});
  ASSERT_EQ(rec.exchanges.size(), 1u);
  EXPECT_EQ(rec.exchanges[0].first, std::string(512, 'c'));
  EXPECT_EQ(rec.exchanges[0].second, p.verifier);
  EXPECT_FALSE(slot->copy());
}

TEST_F(Fixture, EveryRefusalLogsOneLineAndKeepsThePairing) {
  start_browser_sign_in(sign_in(), false);
  std::string n = nonce();
  std::string cookie = "&n=better-auth.session_token&v=";
  // Near misses of valid links, with the log text that must follow "deep link rejected: ". Session
  // and auth rows carry the right nonce unless the nonce is under test, so the named part causes
  // the refusal: n.substr(1) is one character short and gives a mismatch, while 4097 characters of
  // v get past the nonce and fail on the value.
  struct Case {
    std::string link;
    std::string text;
  } cases[] = {
      {"vornu://Session?s=" + n + cookie + "v", "not a pairing url"},
      {"vornu:session?s=" + n + cookie + "v", "not a pairing url"},
      {"vornu://other?s=" + n, "not a pairing url"},
      {"vornu://session?s=" + n + "x" + cookie + "v", "nonce mismatch"},
      {"vornu://session?s=" + n.substr(1) + cookie + "v", "nonce mismatch"},
      {"vornu://session?x=1" + cookie + "v", "nonce mismatch"},
      {"vornu://session?s=" + n + "&n=session&v=v", "bad cookie name"},
      {"vornu://session?s=" + n + "&v=v", "bad cookie name"},
      {"vornu://session?s=" + n + "&n=better-auth.session_token", "bad cookie value"},
      {"vornu://session?s=" + n + cookie, "bad cookie value"},
      {"vornu://session?s=" + n + cookie + std::string(4097, 'v'), "bad cookie value"},
      {"vornu://session?s=" + n + cookie + "a%20b", "bad cookie value"},
      {"vornu://session?s=" + n + cookie + "a%3Bb", "bad cookie value"},
      {"vornu://session?s=" + n + cookie + "a,b", "bad cookie value"},
      {"vornu://auth?s=" + n + "&code=" + std::string(513, 'c'), "bad code"},
      {"vornu://auth?s=" + n + "&code=", "bad code"},
      {"vornu://auth?s=" + n + "&code=a/b", "bad code"},
      {"vornu://auth?s=" + n, "bad code"},
      {"vornu://connect?p=Slack&t=" + std::string(43, 't'), "bad connect link"},
      {"vornu://connect?p=" + std::string(41, 'p') + "&t=" + std::string(43, 't'), "bad connect link"},
      {"vornu://connect?p=slack&t=" + std::string(42, 't'), "bad connect link"},
      {"vornu://connect?p=slack&t=" + std::string(44, 't'), "bad connect link"},
      {"vornu://join?tenant=" + std::string(65, 'k'), "bad tenant key"},
      {"vornu://join?tenant=a.b", "bad tenant key"},
      {"not a url", "not a pairing url"},
  };
  auto before = *slot->copy();
  for (const auto& c : cases) {
    // Clearing here makes the count below mean one line for this link alone.
    logs.clear();
    handle_link(handler(), c.link);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.link;
    EXPECT_EQ(lines[0].message, "deep link rejected: " + c.text) << c.link.substr(0, 80);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "vornu::signin");
    EXPECT_EQ(lines[0].message.find(n), std::string::npos);  // the line names the kind only
    auto now = slot->copy();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->nonce, before.nonce);
  }
  EXPECT_TRUE(rec.stored.empty());
  EXPECT_TRUE(rec.exchanges.empty());
  EXPECT_TRUE(rec.tenants.empty());
  // The pairing survived every refusal, so the corrected link still passes.
  handle_link(handler(), "vornu://session?s=" + n + cookie + "ok");
  EXPECT_EQ(rec.stored.size(), 1u);
}

TEST_F(Fixture, ExpiryAndReplacementRefuseOldLinks) {
  start_browser_sign_in(sign_in(), false);
  std::string first = nonce();
  start_browser_sign_in(sign_in(), false);
  handle_link(handler(), "vornu://auth?s=" + first + "&code=abc");
  EXPECT_TRUE(logs.contains("deep link rejected: nonce mismatch"));
  // Both sign-ins happened at the same clock time T, so the expiry is T+600 s. Advancing by
  // exactly 600 makes now equal to the expiry, and that instant already counts as expired.
  clock->advance(std::chrono::seconds(600));
  handle_link(handler(), "vornu://auth?s=" + nonce() + "&code=abc");
  EXPECT_TRUE(logs.contains("deep link rejected: pairing expired"));
  // An expired pairing stays in the slot, so a filled slot does not mean that a link would pass.
  EXPECT_TRUE(slot->copy());
  EXPECT_TRUE(rec.exchanges.empty());
}

TEST_F(Fixture, OtherSchemesAreIgnoredWithoutTouchingThePairing) {
  start_browser_sign_in(sign_in(), false);
  handle_link(handler(), "https://app.example/session?s=" + nonce());
  EXPECT_TRUE(logs.contains("deep link with scheme https ignored", "vornu::signin"));
  EXPECT_TRUE(slot->copy());
}

TEST_F(Fixture, ConnectAndJoinNeedNoPairing) {
  std::string t(43, 'T');
  // The slot is empty throughout this test. The fragment is dropped, and the path and query of the
  // handler's base address, /base?q=1, give way to the connector path.
  handle_link(handler(), "vornu://connect?p=google_cal-2&t=" + t + "#frag");
  ASSERT_EQ(rec.navigations.size(), 1u);
  EXPECT_EQ(rec.navigations[0], "https://app.example/api/connectors/google_cal-2/complete?t=" + t);
  EXPECT_EQ(rec.shown, 1);
  EXPECT_TRUE(logs.contains("connector authorization returned to the window"));

  main_window = false;
  handle_link(handler(), "vornu://connect?p=slack&t=" + t);
  EXPECT_EQ(rec.shown, 2);  // still brought forward, and still logged
  EXPECT_EQ(logs.count("connector authorization returned to the window"), 2u);

  // Links passed in one call are handled one by one: the bad key is refused, and the next link
  // still gets through with its capital letter kept.
  handle_deep_link(handler(), {"vornu://join?tenant=bad.key", "vornu://join?tenant=Acme_1-x"});
  ASSERT_EQ(rec.tenants.size(), 1u);
  EXPECT_EQ(rec.tenants[0], "Acme_1-x");
  EXPECT_TRUE(logs.contains("tenant key stored from an invite link"));
  EXPECT_TRUE(logs.contains("deep link rejected: bad tenant key"));
}

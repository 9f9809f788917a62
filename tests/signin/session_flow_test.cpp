// Storing a browser sign-in's session cookie, the code exchange against the stand-in service,
// and the whole road from the opened sign-in page to a signed-in credential source.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "core/net/transport.hpp"
#include "core/pairing/browser_sign_in.hpp"
#include "core/pairing/session_storage.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/webview_cookies.hpp"
#include "signin/test_clock.hpp"
#include "support/auth_service.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"

using namespace vornu;
namespace vt = vornu::testing;
using namespace vornu::pairing;
using namespace std::chrono_literals;

namespace {

// Members are destroyed in reverse order, so the runtime, declared first, outlives the log
// capture, clock and cookie store declared after it. The same cookie store can serve as writer and
// as the source of a reader.
struct Flow : ::testing::Test {
  rt::Runtime runtime{rt::Runtime::Options{2, 2}};
  vt::LogCapture logs;
  std::shared_ptr<vt::TestClock> clock = std::make_shared<vt::TestClock>();
  std::shared_ptr<platform::MemoryWebviewCookies> webview = std::make_shared<platform::MemoryWebviewCookies>();
  int home_opened = 0;

  // The result points to the fixture's runtime and counter, so it must not outlive the fixture.
  // home_opened therefore counts the cookies stored successfully.
  SessionStorage storage(std::string base) {
    SessionStorage s;
    s.base_url = std::move(base);
    s.writer = webview;
    s.clock = clock;
    s.runtime = &runtime;
    s.on_stored = [this] { ++home_opened; };
    return s;
  }
};

// Dereferences both the parsed address and the value. Use it only on addresses known to hold the
// key exactly once, since query_value gives nothing for a missing or repeated key.
std::string query_of(const std::string& address, std::string_view key) {
  return *query_value(*url::Url::parse(address), key);
}

}  // namespace

TEST_F(Flow, StoredCookieHasTheFixedAttributes) {
  runtime.block_on(store_session(storage("https://App.EXAMPLE:8443/some/path"), {"better-auth.session_token", "v1"}));
  auto stored = webview->stored();
  ASSERT_EQ(stored.size(), 1u);
  // The expiry is 30 days after the time of storing, in whole Unix seconds. Flooring matches the
  // integer field when the clock holds a fraction of a second.
  std::int64_t expected_expiry =
      std::chrono::floor<std::chrono::seconds>(clock->utc_now() + std::chrono::days(30)).time_since_epoch().count();
  EXPECT_EQ(stored[0], (StoredCookie{"better-auth.session_token", "v1", "app.example", "/", expected_expiry, true, true}));
  EXPECT_EQ(home_opened, 1);
  EXPECT_TRUE(logs.contains("sign-in: session received from the browser", "vornu::signin"));

  // Moving the clock by 3600 s shows that a second store counts its 30 days anew instead of
  // keeping the first expiry.
  clock->advance(1h);
  runtime.block_on(store_session(storage("http://app.example"), {"better-auth.session_token", "v2"}));
  stored = webview->stored();
  ASSERT_EQ(stored.size(), 1u);  // same name, domain and path: replaced
  EXPECT_EQ(stored[0].value, "v2");
  EXPECT_FALSE(stored[0].secure);
  EXPECT_EQ(stored[0].expires, expected_expiry + 3600);
}

TEST_F(Flow, StorageFailuresLogOneErrorWithoutTheReason) {
  webview->set_no_window(true);
  // The blocking call hands the reason to its caller, whereas store_session below turns the same
  // failure into one fixed log line. Both paths are run for both kinds of failure.
  EXPECT_EQ(store_session_cookie_blocking(*webview, {"better-auth.session_token", "v"}, "h", true, *clock).error(),
            "no window");
  runtime.block_on(store_session(storage("https://app.example"), {"better-auth.session_token", "v"}));
  webview->set_no_window(false);
  webview->set_refuse_posts(true);
  EXPECT_EQ(store_session_cookie_blocking(*webview, {"better-auth.session_token", "v"}, "h", true, *clock).error(),
            "cannot store the cookie");
  runtime.block_on(store_session(storage("https://app.example"), {"better-auth.session_token", "v"}));
  // Four attempts failed but two lines are expected, one per store_session, so the blocking calls
  // must not log this line themselves.
  EXPECT_EQ(logs.count("sign-in: the session cookie could not be stored"), 2u);
  EXPECT_FALSE(logs.contains("no window"));
  EXPECT_EQ(home_opened, 0);
  EXPECT_TRUE(webview->stored().empty());
}

TEST_F(Flow, BrowserSignInThroughCodeExchangeSignsTheCredentialSourceIn) {
  vt::StandInServer server;
  vt::AuthService service;
  service.attach(server);
  net::TransportOptions o;
  o.proxy = net::ProxyEnv{};
  auto transport = net::make_beast_transport(runtime, std::move(o));
  ASSERT_TRUE(transport);
  // The reader looks into the same cookie store that the sign-in writes to. This is how a stored
  // cookie later becomes the credential, with no direct call between the two.
  auto reader = std::make_shared<platform::BlockingCookieReader>(webview, server.base_url(),
                                                                 runtime.blocking_pool().get_executor());
  auto creds = std::make_shared<api::CredentialSource>(reader, std::nullopt);
  auto client = std::make_shared<api::ApiClient>(api::default_client_config(server.base_url(), "", "PC"), *transport,
                                                 creds);
  auto slot = std::make_shared<PairingSlot>();
  std::vector<std::string> opened;
  BrowserSignIn sign_in{.base_url = server.base_url(), .slot = slot, .clock = clock};
  sign_in.english = [] { return false; };
  sign_in.open_browser = [&](const std::string& a) -> std::expected<void, std::string> {
    opened.push_back(a);
    return {};
  };
  start_browser_sign_in(sign_in, false);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(server.base_url() + "/app/login?pair="));
  EXPECT_EQ(query_of(opened[0], "scheme"), "vornu");
  EXPECT_EQ(query_of(opened[0], "app_lang"), "ja");

  // The service's page: it keeps the challenge and hands back a code bound to it.
  const std::string secret_value = "sEcReTcOoKiE.v4lue";
  // The code is tied to the challenge taken from the opened address. The exchange can succeed only
  // with the matching verifier, which was not in that address and has to come from the slot.
  service.expect_code("one-time-code", query_of(opened[0], "code_challenge"), "__Secure-better-auth.session_token",
                      secret_value);
  auto session = storage(server.base_url());
  // The handler's callbacks just start work and return, so the handles are kept to let the test
  // wait for the result. The lambdas refer to locals of this test, which must stay alive until the
  // task ends.
  std::vector<rt::TaskHandle> tasks;
  LinkHandler handler{.base_url = server.base_url(), .slot = slot, .clock = clock};
  handler.spawn_store_session = [&](SessionCookie c) {
    tasks.push_back(runtime.spawn("store", store_session(session, std::move(c))));
  };
  handler.spawn_exchange = [&](std::string code, std::string verifier) {
    tasks.push_back(runtime.spawn("exchange", exchange_sign_in_code(session, *client, code, verifier)));
  };
  std::string link = "vornu://auth?s=" + query_of(opened[0], "pair") + "&code=one-time-code";
  handle_deep_link(handler, {link});
  // Holds right after the call because the link is checked and the task is spawned before
  // handle_deep_link returns; only the exchange itself runs in the background.
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(tasks[0].wait_blocking(10s));
  EXPECT_EQ(service.exchanges(), 1u);
  EXPECT_FALSE(service.exchange_saw_credential());
  ASSERT_EQ(webview->stored().size(), 1u);
  EXPECT_EQ(webview->stored()[0].value, secret_value);
  EXPECT_EQ(home_opened, 1);

  auto credential = runtime.block_on(creds->credential(false));
  EXPECT_EQ(credential.kind, api::Credential::Kind::SessionCookie);
  EXPECT_EQ(credential.text, "__Secure-better-auth.session_token=" + secret_value);

  // The first use emptied the slot, so the replay is refused before a task is spawned and the
  // service sees no second exchange.
  handle_deep_link(handler, {link});  // the same link again
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_EQ(logs.count("deep link rejected: no pending pairing"), 1u);

  // Nothing secret reached a log line at any level.
  auto p_nonce = query_of(opened[0], "pair");
  auto challenge = query_of(opened[0], "code_challenge");
  // Runs last so that it also covers the lines of the refused replay. The opened address is
  // searched for as a whole, besides the nonce and challenge inside it.
  for (const auto& line : logs.lines())
    for (const std::string& secret : {secret_value, p_nonce, challenge, std::string("one-time-code"), opened[0]})
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

TEST_F(Flow, ExchangeFailuresAreLoggedWithTheirKindOnly) {
  vt::StandInServer server;
  vt::AuthService service;
  service.attach(server);
  net::TransportOptions o;
  o.proxy = net::ProxyEnv{};
  auto transport = net::make_beast_transport(runtime, std::move(o));
  ASSERT_TRUE(transport);
  // With no cookie reader and a key given, this source has a credential to offer, which gives the
  // check for an unsent one its meaning.
  auto creds = std::make_shared<api::CredentialSource>(nullptr, std::string("vk_key"));
  api::ApiClient client(api::default_client_config(server.base_url(), "", "PC"), *transport, creds);
  auto session = storage(server.base_url());

  // The service was not told to expect this code, so it answers 400, and its error name ends up in
  // the log line.
  runtime.block_on(exchange_sign_in_code(session, client, "unknown-code", "verifier"));
  EXPECT_TRUE(logs.contains("code exchange failed: HTTP 400: invalid_grant", "vornu::signin"));
  EXPECT_FALSE(service.exchange_saw_credential());  // an API key is at hand, yet none is sent

  // The reply is valid JSON with status 200, but a number as the name is treated like a bad name.
  // The next reply has a good name and fails on the semicolon in its value.
  service.fail_next_exchange(vt::Reply::json(200, R"({"cookieName":7,"cookieValue":"v"})"));
  runtime.block_on(exchange_sign_in_code(session, client, "c", "v"));
  EXPECT_TRUE(logs.contains("code exchange failed: unexpected response: bad cookie name"));
  service.fail_next_exchange(vt::Reply::json(200, R"({"cookieName":"better-auth.session_token","cookieValue":"a;b"})"));
  runtime.block_on(exchange_sign_in_code(session, client, "c", "v"));
  EXPECT_TRUE(logs.contains("code exchange failed: unexpected response: bad cookie value"));
  service.fail_next_exchange(vt::Reply::json(200, "[1]"));
  runtime.block_on(exchange_sign_in_code(session, client, "c", "v"));
  EXPECT_TRUE(logs.contains("code exchange failed: unexpected response: not a JSON object"));
  // One check after four failures: a reply that fails must neither leave a cookie behind nor open
  // the home page.
  EXPECT_TRUE(webview->stored().empty());
  EXPECT_EQ(home_opened, 0);
}

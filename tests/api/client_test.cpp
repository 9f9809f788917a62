/*
 * Runs ApiClient against a scripted transport and cookie reader, checking both the request that
 * leaves and the result that comes back. A call needs a credential, a path on the server's origin
 * and header values without control characters; if one is lacking, the recorded request list stays
 * empty. A first 401 forces a new credential read and one resend, and a status outside the call's
 * accepted list becomes an error. Answers must be pushed before the send that consumes them; with
 * an empty queue the transport answers 200 with {}, which tests that push nothing rely on.
 */
#include "core/api/client.hpp"

#include <gtest/gtest.h>

#include "api/fake_transport.hpp"
#include "api/run_sync.hpp"
#include "support/log_capture.hpp"

namespace vornu::api {
namespace {

using testing::FakeTransport;
using testing::run_sync;
using testing::ScriptedCookieReader;

// Wraps text as a successful read; the second member stays empty.
CookieRead cookie(std::string text) { return CookieRead{std::move(text), std::nullopt}; }

// Holds shared pointers to the transport and reader that the client also uses, so a test can
// script them beforehand and inspect them afterwards. An empty read list with no key means there
// is no credential at all.
struct Fixture {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<ScriptedCookieReader> reader;
  std::shared_ptr<CredentialSource> creds;
  std::shared_ptr<ApiClient> client;
  explicit Fixture(std::vector<CookieRead> reads, std::optional<std::string> key = std::nullopt,
                   std::string base = "https://app.vornu.example") {
    reader = std::make_shared<ScriptedCookieReader>(std::move(reads));
    creds = std::make_shared<CredentialSource>(reader, std::move(key));
    // The system version and device name given here appear in none of the expected User-Agent
    // values below.
    client = std::make_shared<ApiClient>(default_client_config(base, "windows 10.0.26100", "PC"), transport, creds);
  }
  std::expected<HttpResponse, ApiError> send(ApiCall call) { return run_sync(client->api_send(std::move(call))); }
};

// Leaves method, body and content type at their defaults, so a test sets only what it is about;
// unless told otherwise, 200 is the sole accepted status.
ApiCall get(std::string path, std::vector<std::uint16_t> accepted = {200}) {
  ApiCall c;
  c.path = std::move(path);
  c.accepted = std::move(accepted);
  return c;
}

TEST(ApiClient, HeadersInOrderWithCookieAndContentType) {
  // Both a cookie and a key are on offer. The expected list has a Cookie header and no
  // Authorization, so the cookie takes precedence.
  Fixture f({cookie("better-auth.session_token=abc; other=1")}, "vk_key");
  ApiCall c = get("/api/recordings/x/finish", {202});
  c.method = ApiMethod::Post;
  c.body = "{}";
  c.content_type = "application/json";
  f.transport->push(202, "ok");
  auto r = f.send(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(f.transport->requests.size(), 1u);
  const auto& req = f.transport->requests[0];
  EXPECT_EQ(req.url, "https://app.vornu.example/api/recordings/x/finish");
  EXPECT_EQ(req.method, ApiMethod::Post);
  // The call sets no timeout, so this is the value that applies by default.
  EXPECT_EQ(req.timeout, std::chrono::seconds(60));
  EXPECT_EQ(req.body, "{}");
  Headers expected{{"User-Agent", "Vornu/0.4.8 (windows; x86_64)"},
                   {"Cookie", "better-auth.session_token=abc; other=1"},
                   {"Content-Type", "application/json"}};
  EXPECT_EQ(req.headers, expected);
}

TEST(ApiClient, GetWithApiKeyCarriesTwoHeaders) {
  Fixture f({}, "vk_abc");
  ASSERT_TRUE(f.send(get("/api/app/config")));
  Headers expected{{"User-Agent", "Vornu/0.4.8 (windows; x86_64)"}, {"Authorization", "Bearer vk_abc"}};
  EXPECT_EQ(f.transport->requests.at(0).headers, expected);
}

TEST(ApiClient, OneResendAfter401WithForcedRefresh) {
  // The two reads differ, so the header of the second request shows which read it was built from.
  Fixture f({cookie("better-auth.session_token=old"), cookie("better-auth.session_token=new")});
  f.transport->push(401);
  f.transport->push(200, "fresh");
  auto r = f.send(get("/api/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fresh");
  ASSERT_EQ(f.transport->requests.size(), 2u);
  // Index 1 is the credential header, because User-Agent comes first.
  EXPECT_EQ(f.transport->requests[1].headers[1].second, "better-auth.session_token=new");
  EXPECT_EQ(f.reader->count, 2);  // first read (nothing cached), then the forced one
}

TEST(ApiClient, Second401IsSignedOutAfterExactlyTwoCalls) {
  Fixture f({}, "vk_abc");
  f.transport->push(401);
  f.transport->push(401);
  // This answer must stay unused: a third send would take it and turn the expected failure into a
  // success.
  f.transport->push(200);
  auto r = f.send(get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::http(401, ""));
  EXPECT_EQ(classify_api_error(r.error()).kind, ServerFailure::Kind::SignedOut);
  EXPECT_EQ(f.transport->requests.size(), 2u);
}

// Listing 401 as accepted does not skip the retry. The first 401 is still resent, and only the
// second one is handed back as an ordinary response.
TEST(ApiClient, Accepted401IsStillResentOnce) {
  Fixture f({}, "vk_abc");
  f.transport->push(401);
  f.transport->push(401, "second");
  auto r = f.send(get("/api/x", {200, 401}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "second");
  EXPECT_EQ(f.transport->requests.size(), 2u);
}

TEST(ApiClient, NoCredentialSendsNothing) {
  Fixture f({});
  auto r = f.send(get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(api_error_fmt(r.error()), "not signed in");
  EXPECT_TRUE(f.transport->requests.empty());
  EXPECT_FALSE(run_sync(f.client->api_has_credential()));
  // The unauthenticated send still works, and a 500 is an answer.
  f.transport->push(500, "down");
  auto u = run_sync(f.client->api_send_unauthenticated(ApiMethod::Get, "/api/app/config", "", std::nullopt));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 500);
  Headers expected{{"User-Agent", "Vornu/0.4.8 (windows; x86_64)"}};
  EXPECT_EQ(f.transport->requests.at(0).headers, expected);
}

TEST(ApiClient, RefreshAfter401FindingNothingIsNotSignedIn) {
  // The forced read after the 401 returns an empty result and there is no key to fall back on.
  // Nothing is left to resend with, so one request is recorded and the error is NotSignedIn rather
  // than HTTP 401.
  Fixture f({cookie("better-auth.session_token=a"), CookieRead{}});
  f.transport->push(401);
  auto r = f.send(get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::NotSignedIn);
  EXPECT_EQ(f.transport->requests.size(), 1u);
}

TEST(ApiClient, RedirectIsNotFollowedAndTransportErrorsAreCut) {
  Fixture f({}, "vk_abc");
  f.transport->push(302, "");
  auto r = f.send(get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::http(302, ""));
  EXPECT_EQ(classify_api_error(r.error()).kind, ServerFailure::Kind::Transient);

  // The euro sign takes three bytes, so 250 of them make 750 bytes. The limit is 200 characters,
  // not bytes, which keeps exactly 600 bytes and splits no character.
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\xE2\x82\xAC";
  f.transport->push_error(long_text);
  r = f.send(get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(r.error().text, long_text.substr(0, 600));
  // A body over the transport's bound arrives as its error text and is a network failure.
  f.transport->push_error("response body exceeds 67108864 bytes");
  r = f.send(get("/api/x"));
  EXPECT_EQ(classify_api_error(r.error()).kind, ServerFailure::Kind::Transient);
  EXPECT_EQ(api_error_fmt(r.error()), "network: response body exceeds 67108864 bytes");
}

TEST(ApiClient, PathsStayOnTheServersOrigin) {
  // The base has a path and a query on purpose: the accepted URLs below contain neither, so only
  // its origin is used.
  Fixture f({}, "vk_secret_key", "https://app.vornu.example/base/?q=1");
  // A case without a URL must be refused. These change the host, scheme or port, use a port above
  // 65535, or start with a slash and backslashes, which URL parsers may read as a host. Dot
  // segments are resolved and a space is encoded before sending.
  struct Case {
    std::string path;
    std::optional<std::string> url;
  } cases[] = {
      {"/api/meetings/upcoming?hours=24", "https://app.vornu.example/api/meetings/upcoming?hours=24"},
      {"/api/a/../b", "https://app.vornu.example/api/b"},
      {"//other.host/x", std::nullopt},
      {"https://other.host/x", std::nullopt},
      {"http://app.vornu.example/x", std::nullopt},
      {"https://app.vornu.example:444/x", std::nullopt},
      {"/a b", "https://app.vornu.example/a%20b"},
      {"https://app.vornu.example:99999/x", std::nullopt},
      {"/\\\\evil.example/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared on each pass so that at(0) and empty() speak of this case alone, not of requests
    // recorded by earlier ones.
    f.transport->requests.clear();
    auto r = f.send(get(c.path));
    if (c.url) {
      ASSERT_TRUE(r);
      EXPECT_EQ(f.transport->requests.at(0).url, *c.url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ApiError::Kind::UnexpectedResponse);
      EXPECT_TRUE(r.error().text.starts_with("bad path: ")) << r.error().text;
      EXPECT_TRUE(f.transport->requests.empty());
    }
  }
}

TEST(ApiClient, HeaderValuesWithLineBreaksAreRefusedWithoutShowingThem) {
  // Capture starts before the first send, so the check at the end covers the refusals in the loop
  // and the one after it.
  testing::LogCapture logs;
  // The second member is the name the error must give to the character. The NUL case needs an
  // explicit length of 3, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {{std::string("a=1\r\nX-Evil: 1"), "0x0D (CR)"},
                                                      {std::string("a=1\n"), "0x0A (LF)"},
                                                      {std::string("a\0b", 3), "0x00 (NUL)"}};
  for (const auto& [bad, found] : cases) {
    Fixture f({cookie("better-auth.session_token=" + bad)});
    auto r = f.send(get("/api/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
    EXPECT_EQ(api_error_fmt(r.error()), "network: the value of header Cookie contains the control character " + found);
    EXPECT_TRUE(f.transport->requests.empty());
  }
  // The same rule holds for a content type supplied by the caller, not just for the cookie.
  ApiCall c = get("/api/x");
  c.content_type = "text/plain\r\nX: y";
  Fixture f({}, "vk_abc");
  auto r = f.send(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ApiClient, SendJsonIsCompactAndSorted) {
  Fixture f({}, "vk_abc");
  // Keys are listed out of order at both levels, title before a and z before b, so the expected
  // body proves that nested objects are sorted too.
  json::Value body(json::Object{{"title", "Weekly"}, {"a", json::Object{{"z", 1}, {"b", true}}}});
  auto r = run_sync(f.client->api_send_json(ApiMethod::Post, "/api/meetings", body, {200, 201}));
  ASSERT_TRUE(r);
  const auto& req = f.transport->requests.at(0);
  EXPECT_EQ(req.body, R"({"a":{"b":true,"z":1},"title":"Weekly"})");
  EXPECT_EQ(req.headers.back(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}

TEST(JsonObjectBody, OnlyObjectsPass) {
  EXPECT_TRUE(json_object_body(R"({"a":1})"));
  // The last input is a complete object followed by more text; it fails because the whole string
  // has to be one object.
  for (auto bad : {"", "[]", "null", "text", "{} x"}) {
    auto r = json_object_body(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(api_error_fmt(r.error()), "unexpected response: not a JSON object");
  }
}

}  // namespace
}  // namespace vornu::api

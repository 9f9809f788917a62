/*
 * Follows a server answer through the error code: status and body become an ApiError, which is
 * then turned into display text, a short reason, a failure class, and finally the failure the
 * recorder sees. The class decides the last step, so a change in classification also changes what
 * the recorder does with an error. Most tests are tables, where each row gives one input and every
 * output expected from it.
 */
#include "core/api/errors.hpp"
#include "core/session_failure/session_failure.hpp"

#include <gtest/gtest.h>

namespace vornu::api {
namespace {

using FK = ServerFailure::Kind;

TEST(ApiErrorDisplay, EveryKindShowsItsText) {
  EXPECT_EQ(api_error_fmt(ApiError::not_signed_in()), "not signed in");
  EXPECT_EQ(api_error_fmt(ApiError::network("connection refused")), "network: connection refused");
  EXPECT_EQ(api_error_fmt(ApiError::http(404, "not found", "nf")), "HTTP 404: not found");
  // The colon and space stay even when there is no text.
  EXPECT_EQ(api_error_fmt(ApiError::http(500, "")), "HTTP 500: ");
  EXPECT_EQ(api_error_fmt(ApiError::quota("You used your minutes")), "You used your minutes");
  EXPECT_EQ(api_error_fmt(ApiError::unexpected("app config")), "unexpected response: app config");
}

TEST(ApiErrorFromResponse, ReadsBodiesAndStatuses) {
  // Three rows share the quota_exceeded error and differ in one detail. It becomes a quota error
  // only with status 429 and a message that is a string; with 403, or with the number 5 as
  // message, it stays an HTTP error. Bodies that are not JSON objects, and fields of the wrong
  // type, give empty text without hiding the status. The rows for 302, 204, 408, 425 and 5xx are
  // transient, while 400, 404 and 418 are rejected.
  struct Case {
    std::uint16_t status;
    std::string body;
    ApiError expected;
    FK cls;
    std::string display;
    std::string reason;
  } cases[] = {
      {404, R"({"error":"not found"})", ApiError::http(404, "not found"), FK::Rejected, "HTTP 404: not found", "http 404"},
      {429, R"({"error":"quota_exceeded","message":"over quota"})", ApiError::quota("over quota"), FK::Rejected,
       "over quota", "quota"},
      {403, R"({"error":"quota_exceeded","message":"over quota"})", ApiError::http(403, "quota_exceeded"),
       FK::Rejected, "HTTP 403: quota_exceeded", "http 403"},
      {429, R"({"error":"quota_exceeded","message":5})", ApiError::http(429, "quota_exceeded"), FK::Transient,
       "HTTP 429: quota_exceeded", "http 429"},
      {400, R"({"code":"bad_thing"})", ApiError::http(400, "", "bad_thing"), FK::Rejected, "HTTP 400: ",
       "http 400 bad_thing"},
      {400, R"({"error":7,"code":7})", ApiError::http(400, ""), FK::Rejected, "HTTP 400: ", "http 400"},
      {500, "<html>oops</html>", ApiError::http(500, ""), FK::Transient, "HTTP 500: ", "http 500"},
      {500, "[1,2]", ApiError::http(500, ""), FK::Transient, "HTTP 500: ", "http 500"},
      {503, "", ApiError::http(503, ""), FK::Transient, "HTTP 503: ", "http 503"},
      {302, "", ApiError::http(302, ""), FK::Transient, "HTTP 302: ", "http 302"},
      {408, "{}", ApiError::http(408, ""), FK::Transient, "HTTP 408: ", "http 408"},
      {425, "{}", ApiError::http(425, ""), FK::Transient, "HTTP 425: ", "http 425"},
      {418, "{}", ApiError::http(418, ""), FK::Rejected, "HTTP 418: ", "http 418"},
      {401, "{}", ApiError::http(401, ""), FK::SignedOut, "HTTP 401: ", "http 401"},
      {204, "{}", ApiError::http(204, ""), FK::Transient, "HTTP 204: ", "http 204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    auto e = api_error_from_response(c.body, c.status);
    EXPECT_EQ(e, c.expected);
    EXPECT_EQ(classify_api_error(e).kind, c.cls);
    EXPECT_EQ(api_error_fmt(e), c.display);
    // The reason holds the status and code but not the server's message, which appears only in the
    // display text.
    EXPECT_EQ(api_error_reason(e), c.reason);
  }
}

TEST(ApiErrorFromResponse, CutsTextsByCharactersAndDropsLongCodes) {
  std::string code64(64, 'c');
  auto e = api_error_from_response(R"({"code":")" + code64 + R"("})", 400);
  EXPECT_EQ(e.code, code64);
  // One character more makes 65, and the code is then dropped altogether. A shortened code could
  // be mistaken for a different one, whereas message texts may be cut.
  e = api_error_from_response(R"({"code":")" + code64 + R"(x"})", 400);
  EXPECT_EQ(e.code, std::nullopt);

  std::string long_message;
  for (int i = 0; i < 300; ++i) long_message += "\xC3\xA9";  // é, two bytes each
  e = api_error_from_response(R"({"error":")" + long_message + R"("})", 400);
  // The limit is 200 characters, and é takes two bytes, hence 400 bytes.
  EXPECT_EQ(e.text, long_message.substr(0, 400));
  e = api_error_from_response(R"({"error":"quota_exceeded","message":")" + long_message + long_message + R"("})", 429);
  EXPECT_EQ(e.kind, ApiError::Kind::Quota);
  // Quota messages have a larger limit: of 600 two-byte characters, 500 are kept, which is 1000
  // bytes.
  EXPECT_EQ(e.text.size(), 1000u);

  std::string net(250, 'n');
  net += "\xE2\x82\xAC";
  EXPECT_EQ(ApiError::network(net).text, std::string(200, 'n'));
  // Here the cut falls between two multi-byte characters. After 199 letters one euro sign fits as
  // character 200, so the result is 202 bytes long and still valid UTF-8.
  std::string mixed(199, 'a');
  mixed += "\xE2\x82\xAC\xE2\x82\xAC";
  EXPECT_EQ(ApiError::network(mixed).text, std::string(199, 'a') + "\xE2\x82\xAC");
}

TEST(ClassifyApiError, ConflictRules) {
  // A known code settles the class whatever the message says, except that session_closed takes its
  // detail from the word after "session is". If no usable word follows, as with 42, the detail is
  // "closed" when the code was given and empty when it was not. Without a code, the message alone
  // is matched. Codes are case-sensitive, so Layout_conflict is unknown and ends up transient.
  struct Case {
    std::optional<std::string> code;
    std::string message;
    ServerFailure expected;
  } cases[] = {
      {"layout_conflict", "whatever", {FK::Closed, "layout-conflict"}},
      {"session_closed", "the session is abandoned", {FK::Abandoned, ""}},
      {"session_closed", "the session is finished now", {FK::Closed, "finished"}},
      {"session_closed", "gone", {FK::Closed, "closed"}},
      {"session_closed", "session is 42", {FK::Closed, "closed"}},
      {"invalid_chunk", "", {FK::InvalidChunk, ""}},
      {std::nullopt, "this session is abandoned", {FK::Abandoned, ""}},
      {std::nullopt, "session is done.", {FK::Closed, "done"}},
      {std::nullopt, "session is 7", {FK::Closed, ""}},
      {std::nullopt, "session is session is x", {FK::Closed, ""}},
      {std::nullopt, "invalid flac chunk 3", {FK::InvalidChunk, ""}},
      {std::nullopt, "channel layout conflict", {FK::Closed, "layout-conflict"}},
      {"other", "nothing to see", {FK::Transient, ""}},
      {"Layout_conflict", "", {FK::Transient, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_api_error(ApiError::http(409, c.message, c.code)), c.expected);
  }
  EXPECT_EQ(classify_api_error(ApiError::not_signed_in()).kind, FK::SignedOut);
  EXPECT_EQ(classify_api_error(ApiError::network("x")).kind, FK::Transient);
  EXPECT_EQ(classify_api_error(ApiError::unexpected("x")).kind, FK::Transient);
  // Only the first word after the prefix is returned; a number there counts as no reason, the same
  // as a missing prefix.
  EXPECT_EQ(session_reason_after_prefix("the session is closed now"), "closed");
  EXPECT_EQ(session_reason_after_prefix("session is 42"), std::nullopt);
  EXPECT_EQ(session_reason_after_prefix("no prefix"), std::nullopt);
}

TEST(SessionErrorFromApi, MapsToRecorderFailures) {
  using vornu::SessionFailure;
  // Signed-out and rejected errors both become refused, transient ones become unreachable, and
  // quota keeps its own kind. The text passed on is the display form, so the status remains
  // visible.
  EXPECT_EQ(session_error_from_api(ApiError::not_signed_in()), SessionFailure::refused("not signed in"));
  EXPECT_EQ(session_error_from_api(ApiError::quota("out")), SessionFailure::quota("out"));
  EXPECT_EQ(session_error_from_api(ApiError::network("down")), SessionFailure::unreachable("network: down"));
  EXPECT_EQ(session_error_from_api(ApiError::http(403, "no")), SessionFailure::refused("HTTP 403: no"));
  EXPECT_EQ(session_error_from_api(ApiError::http(401, "")), SessionFailure::refused("HTTP 401: "));
  EXPECT_EQ(session_error_from_api(ApiError::http(503, "busy")), SessionFailure::unreachable("HTTP 503: busy"));
}

}  // namespace
}  // namespace vornu::api

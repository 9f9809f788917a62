/*
 * Trades a one-time sign-in code and its verifier for a session cookie in one unauthenticated
 * POST. The reply passes through a status test, a JSON object test and the cookie's own
 * validation, and the first that fails decides the error. The new cookie is only returned; storing
 * it is left to the caller.
 */
#include "core/api/code_exchange.hpp"

namespace vornu::api {

boost::asio::awaitable<std::expected<pairing::SessionCookie, ApiError>> api_exchange_sign_in_code(
    ApiClient& client, std::string code, std::string verifier) {
  json::Object body;
  body.push_back({"code", json::Value(std::move(code))});
  body.push_back({"code_verifier", json::Value(std::move(verifier))});
  std::string text = compact_json(json::Value(std::move(body)));
  std::string content_type = "application/json";
  auto answer = co_await client.api_send_unauthenticated(ApiMethod::Post, "/api/app/token", std::move(text),
                                                         std::move(content_type));
  if (!answer) co_return std::unexpected(answer.error());
  // The unauthenticated send reports any status as success, so it has to be tested before the body
  // is read.
  if (answer->status != 200) co_return std::unexpected(api_error_from_response(answer->body, answer->status));
  auto doc = json_object_body(answer->body);
  if (!doc) co_return std::unexpected(doc.error());
  // A missing or non-string member becomes empty text, which leaves the verdict to
  // session_cookie_new.
  auto text_member = [&](std::string_view key) {
    const json::Value* v = doc->find_first(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto cookie = pairing::session_cookie_new(text_member("cookieName"), text_member("cookieValue"));
  if (!cookie) co_return std::unexpected(ApiError::unexpected(std::string(pairing::pairing_error_text(cookie.error()))));
  co_return std::move(*cookie);
}

}  // namespace vornu::api

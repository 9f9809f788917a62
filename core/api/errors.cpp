/*
 * Builds the error values a failed request ends in and turns them into display text, a short
 * reason or a decision. A refused answer's body becomes a Quota or Http error in
 * api_error_from_response; classify_api_error then maps an error to a ServerFailure by kind, next
 * by status and, for 409, by code and message. The conflict step searches the stored message for
 * fixed phrases, so that text steers the outcome as well as being shown.
 */
#include "core/api/errors.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/json/json.hpp"

namespace vornu::api {

ApiError ApiError::not_signed_in() { return ApiError{}; }

ApiError ApiError::network(std::string_view what) {
  ApiError e;
  e.kind = Kind::Network;
  e.text = std::string(text::utf8_cut(what, 200));
  return e;
}

ApiError ApiError::http(std::uint16_t status, std::string message, std::optional<std::string> code) {
  ApiError e;
  e.kind = Kind::Http;
  e.status = status;
  e.text = std::move(message);
  e.code = std::move(code);
  return e;
}

ApiError ApiError::quota(std::string message) {
  ApiError e;
  e.kind = Kind::Quota;
  e.text = std::move(message);
  return e;
}

ApiError ApiError::unexpected(std::string text) {
  ApiError e;
  e.kind = Kind::UnexpectedResponse;
  e.text = std::move(text);
  return e;
}

std::string api_error_fmt(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::NotSignedIn: return "not signed in";
    case ApiError::Kind::Network: return fmt::format("network: {}", e.text);
    case ApiError::Kind::Http: return fmt::format("HTTP {}: {}", e.status, e.text);
    case ApiError::Kind::Quota: return e.text;
    case ApiError::Kind::UnexpectedResponse: return fmt::format("unexpected response: {}", e.text);
  }
  return {};
}

// A body that is not a JSON object still gives an Http error, with an empty message and no code,
// so the status alone is left to classify by.
ApiError api_error_from_response(std::string_view body, std::uint16_t status) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return ApiError::http(status, "");
  auto string_member = [&](std::string_view key) -> const std::string* {
    const auto* v = doc->find_last(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  const std::string* error = string_member("error");
  // The kind matters later: Quota is classified as Rejected, while a plain 429 is Transient. A
  // quota answer without a string "message" falls through to the Http error below.
  if (status == 429 && error && *error == "quota_exceeded")
    if (const auto* message = string_member("message")) return ApiError::quota(std::string(text::utf8_cut(*message, 500)));
  std::optional<std::string> code;
  // An overlong code is dropped, not cut: codes are compared whole, and a cut one could only
  // mislead.
  if (const auto* c = string_member("code"); c && c->size() <= 64) code = *c;
  return ApiError::http(status, error ? std::string(text::utf8_cut(*error, 200)) : std::string{}, std::move(code));
}

std::optional<std::string> session_reason_after_prefix(std::string_view message) {
  constexpr std::string_view prefix = "session is ";
  auto at = message.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = message.substr(at + prefix.size());
  // For "session is session is closed" the piece between the two prefixes is empty, so the result
  // is none, not "session" or "closed".
  rest = rest.substr(0, rest.find(prefix));  // the piece ends where the prefix occurs again
  std::size_t n = 0;
  while (n < rest.size() && ((rest[n] >= 'A' && rest[n] <= 'Z') || (rest[n] >= 'a' && rest[n] <= 'z'))) ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

namespace {

ServerFailure make(ServerFailure::Kind k, std::string reason = {}) { return ServerFailure{k, std::move(reason)}; }

// The code decides first; the phrases in the message serve answers whose code is absent or not one
// of the three compared here. A conflict that matches nothing is Transient.
ServerFailure classify_conflict(const ApiError& e) {
  using K = ServerFailure::Kind;
  const std::string& msg = e.text;
  if (e.code == "layout_conflict") return make(K::Closed, "layout-conflict");
  if (e.code == "session_closed") {
    auto word = session_reason_after_prefix(msg);
    if (!word) return make(K::Closed, "closed");
    if (*word == "abandoned") return make(K::Abandoned);
    return make(K::Closed, *word);
  }
  if (e.code == "invalid_chunk") return make(K::InvalidChunk);
  // Has to come before the general "session is " test, which would match the same message and give
  // Closed with the reason "abandoned".
  if (msg.find("session is abandoned") != std::string::npos) return make(K::Abandoned);
  if (msg.find("session is ") != std::string::npos)
    return make(K::Closed, session_reason_after_prefix(msg).value_or(""));
  if (msg.find("invalid flac chunk") != std::string::npos) return make(K::InvalidChunk);
  if (msg.find("channel layout conflict") != std::string::npos) return make(K::Closed, "layout-conflict");
  return make(K::Transient);
}

}  // namespace

ServerFailure classify_api_error(const ApiError& e) {
  using K = ServerFailure::Kind;
  switch (e.kind) {
    case ApiError::Kind::NotSignedIn: return make(K::SignedOut);
    case ApiError::Kind::Network:
    case ApiError::Kind::UnexpectedResponse: return make(K::Transient);
    case ApiError::Kind::Quota: return make(K::Rejected);
    case ApiError::Kind::Http: break;
  }
  switch (e.status) {
    case 401: return make(K::SignedOut);
    case 408:
    case 425:
    case 429: return make(K::Transient);
    case 409: return classify_conflict(e);
    default: break;
  }
  // The remaining 4xx, such as 404, are Rejected. Everything else that gets here, such as 503, is
  // Transient.
  if (e.status >= 400 && e.status <= 499) return make(K::Rejected);
  return make(K::Transient);
}

std::string api_error_reason(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::NotSignedIn: return "signed out";
    case ApiError::Kind::Network: return "network";
    case ApiError::Kind::Http:
      return e.code ? fmt::format("http {} {}", e.status, *e.code) : fmt::format("http {}", e.status);
    case ApiError::Kind::Quota: return "quota";
    case ApiError::Kind::UnexpectedResponse: return "unexpected response";
  }
  return {};
}

}  // namespace vornu::api

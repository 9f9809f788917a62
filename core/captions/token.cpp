/*
 * Asks the service for a caption token and sorts each outcome into a checked token or an error
 * kind. The request names the statuses it wants handed back as replies, and read_token_reply
 * interprets those by status and body. A call that fails instead goes through token_error_for, so
 * the caller sees one result type either way.
 */
#include "core/captions/token.hpp"

#include "core/api/server.hpp"
#include "core/base/text.hpp"
#include "core/json/json.hpp"

namespace vornu::captions {
namespace {

CaptionTokenError rejected(std::string text) {
  CaptionTokenError e;
  e.kind = CaptionTokenError::Kind::Rejected;
  e.text = std::move(text);
  return e;
}
CaptionTokenError of_kind(CaptionTokenError::Kind k, std::uint16_t status = 0) {
  CaptionTokenError e;
  e.kind = k;
  e.status = status;
  return e;
}

// A body's text field, cut to 500 characters; none when missing or not a string.
std::optional<std::string> body_text(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* f = v->find_last(key);
  if (!f || !f->is_string()) return std::nullopt;
  return std::string(text::utf8_cut(f->as_string(), 500));
}

}  // namespace

CaptionTokenError token_error_for(const api::ApiError& e) {
  using K = api::ApiError::Kind;
  switch (e.kind) {
    case K::NotSignedIn: return rejected("signed out");
    case K::Network: return of_kind(CaptionTokenError::Kind::Transient);
    case K::Quota: return of_kind(CaptionTokenError::Kind::RateLimited);
    case K::UnexpectedResponse: return rejected("decode");
    case K::Http:
      // A 5xx counts as Transient, like a network failure; another status, say 418, becomes
      // Rejected with the text "HTTP 418".
      if (e.status >= 500) return of_kind(CaptionTokenError::Kind::Transient);
      return rejected("HTTP " + std::to_string(e.status));
  }
  return rejected("decode");
}

TokenResult read_token_reply(std::uint16_t status, std::string_view body) {
  if (status == 402 || status == 403 || status == 404) return of_kind(CaptionTokenError::Kind::Refused, status);
  if (status == 503) return of_kind(CaptionTokenError::Kind::Transient);
  if (status == 409 || status == 429) {
    auto parsed = json::parse(body);
    // An unreadable body leaves `v` null and both text fields empty, so the status alone decides:
    // plain RateLimited for 429, Refused for 409.
    const json::Value* v = parsed ? &*parsed : nullptr;
    auto error = body_text(v, "error");
    if (status == 429) {
      CaptionTokenError e = of_kind(CaptionTokenError::Kind::RateLimited);
      // The service's message is kept for these two errors only; other 429 replies leave it empty.
      if (error == "quota_exceeded" || error == "budget_exceeded") e.message = body_text(v, "message");
      return e;
    }
    auto code = body_text(v, "code");
    // The marker counts in either field, and it is tested before "not_recording".
    if (error == "captions_elsewhere" || code == "captions_elsewhere")
      return of_kind(CaptionTokenError::Kind::CaptionsElsewhere);
    if (error == "not_recording") return of_kind(CaptionTokenError::Kind::NotRecording);
    return of_kind(CaptionTokenError::Kind::Refused, 409);
  }
  // Every status not handled above is read as a token, so the body must prove itself field by
  // field.
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return rejected("decode: body");
  const json::Value& o = *parsed;
  const json::Value* vendor = o.find_last("vendor");
  if (!vendor || !vendor->is_string()) return rejected("decode: vendor");
  CaptionToken t;
  t.vendor = vendor->as_string();
  const json::Value* ws = o.find_last("wsUrl");
  if (!ws || ws->is_null()) {
    // A missing or null address is accepted from "mock" alone, which keeps the rule stated at
    // CaptionToken::ws_url.
    if (t.vendor != "mock") return rejected("decode: wsUrl");
  } else {
    if (!ws->is_string()) return rejected("decode: wsUrl");
    auto u = url::Url::parse(ws->as_string());
    if (!u) return rejected("decode: wsUrl");
    if ((u->scheme() != "ws" && u->scheme() != "wss") || u->host().empty()) return rejected("decode: wsUrl scheme");
    t.ws_url = std::move(*u);
  }
  // The last two fields are optional: a wrong type is dropped and the token still stands. A
  // sessionMaxSec of 0 or -5 leaves the limit empty.
  if (const json::Value* ex = o.find_last("expiresAt"); ex && ex->is_string()) t.expires_at = ex->as_string();
  if (const json::Value* m = o.find_last("sessionMaxSec"); m && m->is_number()) {
    auto secs = m->as_number().to_f64();
    if (secs && *secs > 0) t.session_max_sec = *secs;
  }
  return t;
}

rt::Task<TokenResult> request_caption_token(api::ApiClient& client, std::string session_id, Track side,
                                            std::optional<FailedVendor> failed) {
  // The id is pasted into the request path unescaped, so its form is checked before anything is
  // sent.
  if (!api::is_uuid_text(session_id)) {
    std::string why = "session id is not a UUID";
    co_return rejected(std::move(why));
  }
  json::Object members;
  members.push_back({"side", json::Value(track_word(side))});
  if (failed) {
    members.push_back({"failedVendor", json::Value(failed->vendor)});
    members.push_back({"reason", json::Value(failed->reason)});
  }
  json::Value body(std::move(members));
  std::string path = "/api/recordings/" + session_id + "/captions/token";
  // Keep this list in step with read_token_reply: a status added here without a branch there would
  // be parsed as a token body.
  std::vector<std::uint16_t> accepted{200, 402, 403, 404, 409, 429, 503};
  auto r = co_await client.api_send_json(api::ApiMethod::Post, std::move(path), body, std::move(accepted));
  if (!r) co_return token_error_for(r.error());
  co_return read_token_reply(r->status, r->body);
}

}  // namespace vornu::captions

/*
 * Writes the session cookie of a finished sign-in into the main webview. A cookie arrives directly
 * from a link or from the code exchange, and both routes end in `store_session`, which does the
 * write on the blocking pool. Failures end in the log, not at the caller, and `on_stored` runs
 * only after the writer accepted the request.
 */
#include "core/pairing/session_storage.hpp"

#include "core/api/code_exchange.hpp"
#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::pairing {
namespace {
constexpr std::string_view target = "vornu::signin";
}

UtcTime session_cookie_expiry(UtcTime now) { return now + std::chrono::seconds(30 * 86'400); }

std::expected<void, std::string> store_session_cookie_blocking(WebviewCookieWriter& writer, const SessionCookie& cookie,
                                                               std::string host, bool secure, const Clock& clock) {
  if (!writer.has_main_window()) return std::unexpected(std::string("no window"));
  auto expiry = session_cookie_expiry(clock.utc_now());
  StoredCookie c;
  c.name = cookie.name;
  c.value = cookie.value;
  c.domain = std::move(host);
  c.path = "/";
  // Rounded down to whole seconds, as the clock may tick finer; the lifetime added is 30 * 86,400
  // = 2,592,000 s.
  c.expires = std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count();
  c.http_only = true;
  c.secure = secure;
  if (!writer.post_cookie(std::move(c))) return std::unexpected(std::string("cannot store the cookie"));
  return {};
}

boost::asio::awaitable<void> store_session(SessionStorage deps, SessionCookie cookie) {
  auto origin = api::server_origin(deps.base_url);
  bool stored = false;
  if (origin && deps.runtime && deps.writer) {
    try {
      auto writer = deps.writer;
      auto clock = deps.clock;
      // Follows the server's scheme, because browsers do not send a Secure cookie over plain http.
      bool secure = origin->scheme == "https";
      std::string host = origin->host;
      // The job owns its copies and shares the writer and clock, so it needs nothing from the
      // coroutine's frame while it runs.
      auto job = [writer, clock, secure, host, c = std::move(cookie)]() mutable {
        return store_session_cookie_blocking(*writer, c, host, secure, *clock);
      };
      auto result = co_await deps.runtime->run_blocking(std::move(job));
      stored = result.has_value();
    } catch (...) {
      stored = false;
    }
  }
  if (!stored) {
    log::error(target, "sign-in: the session cookie could not be stored");
    co_return;
  }
  log::info(target, "sign-in: session received from the browser");
  if (deps.on_stored) deps.on_stored();
}

// `client` is held by reference across the await, so the caller must keep it alive until the task
// ends; the other arguments are owned by the coroutine.
boost::asio::awaitable<void> exchange_sign_in_code(SessionStorage deps, api::ApiClient& client, std::string code,
                                                   std::string verifier) {
  auto cookie = co_await api::api_exchange_sign_in_code(client, std::move(code), std::move(verifier));
  if (!cookie) {
    log::warn(target, "code exchange failed: {}", api::api_error_fmt(cookie.error()));
    co_return;
  }
  co_await store_session(deps, std::move(*cookie));
}

}  // namespace vornu::pairing

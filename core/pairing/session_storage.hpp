#pragma once
// Placing a session cookie from a browser sign-in into the main webview's cookie store, and the
// code exchange that ends in it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/api/client.hpp"
#include "core/base/clock.hpp"
#include "core/pairing/pairing.hpp"

namespace vornu::rt {
class Runtime;
}

namespace vornu::pairing {

// The cookie exactly as it is stored; no other attribute is set.
struct StoredCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::int64_t expires = 0;  // seconds since 1970-01-01 UTC
  bool http_only = true;
  bool secure = false;
  bool operator==(const StoredCookie&) const = default;
};

// Thirty days after `now`, the time of day unchanged.
UtcTime session_cookie_expiry(UtcTime now);

// The main webview's cookie store as written from the blocking pool. The add-or-update is
// handed to the main thread and applied there later, in order with the other requests.
class WebviewCookieWriter {
 public:
  virtual ~WebviewCookieWriter() = default;
  virtual bool has_main_window() = 0;
  // False when the request cannot be handed over (window or event loop gone).
  virtual bool post_cookie(StoredCookie cookie) = 0;
};

// Blocking: "no window" or "cannot store the cookie" on failure.
std::expected<void, std::string> store_session_cookie_blocking(WebviewCookieWriter& writer, const SessionCookie& cookie,
                                                               std::string host, bool secure, const Clock& clock);

struct SessionStorage {
  std::string base_url;
  std::shared_ptr<WebviewCookieWriter> writer;
  std::shared_ptr<const Clock> clock;
  rt::Runtime* runtime = nullptr;  // runs the blocking job
  // Brings the main window forward and opens its home page.
  std::function<void()> on_stored;
};

boost::asio::awaitable<void> store_session(SessionStorage deps, SessionCookie cookie);
boost::asio::awaitable<void> exchange_sign_in_code(SessionStorage deps, api::ApiClient& client, std::string code,
                                                   std::string verifier);

}  // namespace vornu::pairing

#pragma once
// The pairing of one browser sign-in with the link that answers it: a secret nonce that goes
// out in the sign-in address and must come back, and a proof-key verifier that stays here until
// the code exchange. Nothing in this file logs; the texts it handles are secrets.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/url/url.hpp"

namespace vornu::pairing {

enum class PairingError : std::uint8_t {
  NotPairingUrl = 0,
  NoPending = 1,
  Expired = 2,
  NonceMismatch = 3,
  BadCookieName = 4,
  BadCookieValue = 5,
  BadCode = 6,
  BadTenantKey = 7,
  BadConnectLink = 8,
};

// "not a pairing url", "no pending pairing", … as the refusal lines show them.
std::string_view pairing_error_text(PairingError e);

inline constexpr std::chrono::seconds pairing_lifetime{600};

struct PendingPairing {
  std::string nonce;     // 43 base64url characters of 32 random bytes
  std::string verifier;  // the same form, another 32 bytes
  MonoTime expiry;
};

// The one sign-in in progress; each start replaces it, a link that passes takes it.
class PairingSlot {
 public:
  std::optional<PendingPairing> copy() const;
  void replace(PendingPairing p);
  void remove();

 private:
  mutable std::mutex mutex_;
  std::optional<PendingPairing> pending_;
};

// Fills the span from the system's cryptographic generator; false when it refuses.
using SecureRandom = std::function<bool(std::span<unsigned char>)>;
bool system_secure_random(std::span<unsigned char> out);

// RFC 4648 section 5 alphabet, no padding.
std::string base64url_nopad(std::span<const unsigned char> bytes);

// A fresh pairing expiring 600 s after `now`; none when the random source fails.
std::optional<PendingPairing> new_pairing(MonoTime now, const SecureRandom& random);

// base64url of SHA-256 over the verifier's bytes.
std::string code_challenge(std::string_view verifier);

// 1 to 64 bytes of A-Z a-z 0-9 - _.
bool valid_tenant_key(std::string_view key);

// "/app/login" on the base with pair, scheme, code_challenge, tenant (only a valid key) and
// app_lang; an error when the base does not take the path.
std::expected<std::string, url::UrlError> login_url(std::string_view base, const PendingPairing& pairing,
                                                    std::optional<std::string_view> tenant,
                                                    std::string_view app_lang);

// The decoded value of `key` in the link's query ("+" stays "+"). None when the key is absent,
// given twice, or a name or value does not decode to UTF-8.
std::optional<std::string> query_value(const url::Url& link, std::string_view key);

// Length-independent comparison: the time taken depends only on the lengths.
bool secret_equal(std::string_view a, std::string_view b);

// Checks a returning `session` or `auth` link against the pairing; never changes it.
std::expected<PendingPairing, PairingError> pairing_check(const std::optional<PendingPairing>& pending,
                                                          const url::Url& link, MonoTime now);

struct SessionCookie {
  std::string name;
  std::string value;
};

bool is_session_cookie_name(std::string_view name);
// 1 to 4,096 cookie octets of RFC 6265.
bool valid_cookie_value(std::string_view value);
std::expected<SessionCookie, PairingError> session_cookie_new(std::string_view name, std::string_view value);

// 1 to 512 bytes of RFC 3986 unreserved characters.
bool valid_sign_in_code(std::string_view code);
// 1 to 40 bytes of a-z 0-9 _ -.
bool valid_connector_name(std::string_view name);
// Exactly 43 bytes of A-Z a-z 0-9 _ -.
bool valid_connect_token(std::string_view token);

}  // namespace vornu::pairing

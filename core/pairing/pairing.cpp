/*
 * Makes the secrets of one sign-in, puts them into the login address and checks what comes back.
 * `new_pairing` draws a nonce and a verifier; `login_url` sends the nonce as it is but the
 * verifier only as its SHA-256 challenge; `pairing_check` later wants the same nonce back before
 * the expiry. Values from a link are read by `query_value` and then held to a length and a byte
 * set by the validators. The slot is the one piece of state kept between calls, and each access to
 * it takes its mutex.
 */
#include "core/pairing/pairing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace vornu::pairing {
namespace {

// Spelled out as ASCII ranges because the library's `isalnum` follows the locale.
bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Pred>
bool all_of_len(std::string_view s, std::size_t min, std::size_t max, Pred ok) {
  // The length comes first, so overlong input is refused without a scan. A `min` of 1 is what
  // makes the validators refuse an empty string.
  if (s.size() < min || s.size() > max) return false;
  for (unsigned char c : s)
    if (!ok(c)) return false;
  return true;
}

}  // namespace

std::string_view pairing_error_text(PairingError e) {
  switch (e) {
    case PairingError::NotPairingUrl: return "not a pairing url";
    case PairingError::NoPending: return "no pending pairing";
    case PairingError::Expired: return "pairing expired";
    case PairingError::NonceMismatch: return "nonce mismatch";
    case PairingError::BadCookieName: return "bad cookie name";
    case PairingError::BadCookieValue: return "bad cookie value";
    case PairingError::BadCode: return "bad code";
    case PairingError::BadTenantKey: return "bad tenant key";
    case PairingError::BadConnectLink: return "bad connect link";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "not a pairing url";
}

// Hands out a copy, so the caller can check a link without holding the mutex and a replace in the
// meantime cannot change what it is checking.
std::optional<PendingPairing> PairingSlot::copy() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void PairingSlot::replace(PendingPairing p) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(p);
}

void PairingSlot::remove() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

bool system_secure_random(std::span<unsigned char> out) { return secure_random(out); }

std::string base64url_nopad(std::span<const unsigned char> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the low bits of the second being zero: 0xFF becomes
  // indexes 63 and 48, "_w". Two leftover bytes fill three characters in the same way.
  if (rest == 1) {
    unsigned v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<PendingPairing> new_pairing(MonoTime now, const SecureRandom& random) {
  unsigned char nonce[32];
  unsigned char verifier[32];
  // Stops at the first failure; an empty function counts as one too.
  bool ok = random && random(nonce) && random(verifier);
  PendingPairing p;
  if (ok) {
    p.nonce = base64url_nopad(nonce);
    p.verifier = base64url_nopad(verifier);
    p.expiry = now + pairing_lifetime;
  }
  // The raw bytes are wiped on both paths, before either return. OPENSSL_cleanse is used because a
  // compiler may drop a plain memset on arrays about to go out of scope.
  OPENSSL_cleanse(nonce, sizeof nonce);
  OPENSSL_cleanse(verifier, sizeof verifier);
  if (!ok) return std::nullopt;
  return p;
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url_nopad(std::span<const unsigned char>(digest, len));
}

bool valid_tenant_key(std::string_view key) {
  return all_of_len(key, 1, 64, [](unsigned char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

std::expected<std::string, url::UrlError> login_url(std::string_view base, const PendingPairing& pairing,
                                                    std::optional<std::string_view> tenant,
                                                    std::string_view app_lang) {
  auto b = url::Url::parse(base);
  if (!b) return std::unexpected(b.error());
  auto u = b->join("/app/login");
  if (!u) return std::unexpected(u.error());
  // Starts from an empty query, so the address carries only the pairs appended below and nothing
  // from the base.
  u->set_query(std::nullopt);
  u->set_fragment(std::nullopt);
  u->append_query_pair("pair", pairing.nonce);
  u->append_query_pair("scheme", "vornu");
  u->append_query_pair("code_challenge", code_challenge(pairing.verifier));
  // A malformed key is left out and the sign-in goes on without a tenant.
  if (tenant && valid_tenant_key(*tenant)) u->append_query_pair("tenant", *tenant);
  u->append_query_pair("app_lang", app_lang);
  return u->href();
}

// Walks the whole query even after a match, since a later repeat or an undecodable name must still
// turn the answer into none: "s=x&a=1&s=y" has no `s`. A key without `=` yields an empty string,
// not none, and only the first `=` splits, so "s=b=c" yields "b=c".
std::optional<std::string> query_value(const url::Url& link, std::string_view key) {
  const auto& q = link.query();
  if (!q) return std::nullopt;
  std::string_view rest = *q;
  std::optional<std::string> found;
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair_text = rest.substr(0, amp);
    auto eq = pair_text.find('=');
    // Split first, decoded second: an escaped `&` or `=` inside a name or value stays part of it.
    std::string name = url::percent_decode(pair_text.substr(0, eq));
    if (!text::utf8_valid(name)) return std::nullopt;
    if (name == key) {
      if (found) return std::nullopt;  // a repeated key answers nothing rather than guess
      std::string value = eq == std::string_view::npos ? std::string() : url::percent_decode(pair_text.substr(eq + 1));
      if (!text::utf8_valid(value)) return std::nullopt;
      found = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return found;
}

bool secret_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp wants equal lengths: compare both, zero-padded, over the longer one.
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  std::string pa(a), pb(b);
  pa.resize(n, '\0');
  pb.resize(n, '\0');
  int diff = n == 0 ? 0 : CRYPTO_memcmp(pa.data(), pb.data(), n);
  // Padding alone would make "a" equal to "a" followed by a zero byte; the size comparison keeps
  // them apart. Two empty strings are equal.
  diff |= static_cast<int>(a.size() != b.size());
  OPENSSL_cleanse(pa.data(), pa.size());
  OPENSSL_cleanse(pb.data(), pb.size());
  return diff == 0;
}

// The expiry itself is already too late: a pairing made at second 100 passes at 699 and is Expired
// at 700. A link with no usable `s` is reported as NonceMismatch, like a wrong one. The returned
// copy gives the `auth` branch its verifier.
std::expected<PendingPairing, PairingError> pairing_check(const std::optional<PendingPairing>& pending,
                                                          const url::Url& link, MonoTime now) {
  if (!pending) return std::unexpected(PairingError::NoPending);
  if (now >= pending->expiry) return std::unexpected(PairingError::Expired);
  auto s = query_value(link, "s");
  if (!s) return std::unexpected(PairingError::NonceMismatch);
  if (!secret_equal(*s, pending->nonce)) return std::unexpected(PairingError::NonceMismatch);
  return *pending;
}

bool is_session_cookie_name(std::string_view name) {
  return name == "__Secure-better-auth.session_token" || name == "better-auth.session_token";
}

// The range shuts out control characters, space, DEL and every byte from 0x80 up; the four named
// characters are the printable ones refused.
bool valid_cookie_value(std::string_view value) {
  return all_of_len(value, 1, 4096, [](unsigned char c) {
    return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
  });
}

// Checks the name again although `handle_link` has done so, so a cookie returned from here has
// passed both tests whoever calls it.
std::expected<SessionCookie, PairingError> session_cookie_new(std::string_view name, std::string_view value) {
  if (!is_session_cookie_name(name)) return std::unexpected(PairingError::BadCookieName);
  if (!valid_cookie_value(value)) return std::unexpected(PairingError::BadCookieValue);
  return SessionCookie{std::string(name), std::string(value)};
}

bool valid_sign_in_code(std::string_view code) {
  return all_of_len(code, 1, 512,
                    [](unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

bool valid_connector_name(std::string_view name) {
  return all_of_len(name, 1, 40, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Equal bounds fix the length: 42 or 44 bytes fail whatever they contain.
bool valid_connect_token(std::string_view token) {
  return all_of_len(token, 43, 43, [](unsigned char c) { return is_alnum(c) || c == '_' || c == '-'; });
}

}  // namespace vornu::pairing

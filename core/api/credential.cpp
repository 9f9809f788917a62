/*
 * Finds the credential for requests and derives the account key from it. A webview read is folded
 * into one cookie text plus a language and cached in CredentialSource; credential() serves from
 * that cache, reads the webview when it is empty or a refresh is forced, and falls back to the API
 * key. Cookie, key and language each have their own mutex, no two are held together, and none is
 * held across a co_await. The stored API key comes in through a CredentialEntry and must pass
 * parse_api_key first.
 */
#include "core/api/credential.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "config/build.hpp"
#include "core/base/text.hpp"

namespace vornu::api {
namespace {

bool is_session_cookie_name(std::string_view name) {
  for (auto n : session_cookie_names)
    if (name == n) return true;
  return false;
}

std::optional<CookieLanguage> language_of(std::string_view v) {
  if (v == "ja") return CookieLanguage::Japanese;
  if (v == "en") return CookieLanguage::English;
  return std::nullopt;
}

}  // namespace

CookieRead cookie_read_from(const std::optional<std::vector<WebviewCookie>>& cookies) {
  CookieRead r;
  if (!cookies) return r;
  std::string text;
  bool has_session = false;
  const std::string* vornu_lang = nullptr;
  const std::string* tavrin_lang = nullptr;
  // All cookies go into the text, not just the session cookie, and the text is kept only if a
  // session cookie with a value was among them. If a language cookie occurs twice, the last one
  // counts. The language is reported even without a session.
  for (const auto& c : *cookies) {
    if (!text.empty()) text += "; ";
    text += c.name;
    text += '=';
    text += c.value;
    if (is_session_cookie_name(c.name) && !c.value.empty()) has_session = true;
    if (c.name == "vornu_lang") vornu_lang = &c.value;
    if (c.name == "tavrin_lang") tavrin_lang = &c.value;
  }
  if (has_session) r.cookie_text = std::move(text);
  // The presence of vornu_lang decides, not its value: with vornu_lang=fr and tavrin_lang=ja the
  // result is no language, not Japanese.
  if (vornu_lang) r.language = language_of(*vornu_lang);
  else if (tavrin_lang) r.language = language_of(*tavrin_lang);
  return r;
}

std::optional<std::string> session_token_from_cookies(std::string_view cookie_text) {
  // Each round cuts one pair off the front. For "a=1; better-auth.session_token=x=y" the first
  // round drops a=1 and the second returns "x=y", since a pair is split at its first equals sign
  // only. Pairs without an equals sign are skipped.
  while (!cookie_text.empty()) {
    auto end = cookie_text.find("; ");
    auto pair = cookie_text.substr(0, end);
    cookie_text = end == std::string_view::npos ? std::string_view{} : cookie_text.substr(end + 2);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto value = pair.substr(eq + 1);
    if (is_session_cookie_name(pair.substr(0, eq)) && !value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string credential_fingerprint(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<std::string> account_key_of(const Credential& c) {
  switch (c.kind) {
    case Credential::Kind::ApiKey: return credential_fingerprint(c.text);
    case Credential::Kind::SessionCookie:
      // Uses the token alone, not the whole cookie text, so a change in another cookie, such as
      // the language, leaves the account key as it was.
      if (auto token = session_token_from_cookies(c.text)) return credential_fingerprint(*token);
      return std::nullopt;
    case Credential::Kind::None: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> parse_api_key(std::string_view text) {
  auto t = text::trim_ascii(text);
  // The length is measured after trimming, so surrounding white space does not count towards the
  // 200 bytes.
  if (t.size() < 4 || t.size() > 200 || !t.starts_with(config::api_key_prefix)) return std::nullopt;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

CredentialSource::CredentialSource(std::shared_ptr<CookieReader> reader, std::optional<std::string> api_key)
    : reader_(std::move(reader)), api_key_(std::move(api_key)) {}

// The result replaces the cache even when nothing was found: a failed read, or having no reader,
// clears an earlier cookie and language. The locks are taken only after the await, because a
// coroutine may resume on another thread and a std::mutex must be unlocked by the thread that
// locked it.
boost::asio::awaitable<bool> CredentialSource::read_session_cookie() {
  CookieRead r;
  if (reader_) r = co_await reader_->read_cookies();
  bool found = r.cookie_text.has_value();
  {
    std::lock_guard lock(cookie_mutex_);
    cookie_ = std::move(r.cookie_text);
  }
  {
    std::lock_guard lock(language_mutex_);
    language_ = r.language;
  }
  co_return found;
}

boost::asio::awaitable<Credential> CredentialSource::credential(bool force_refresh) {
  bool cached = false;
  if (!force_refresh) {
    std::lock_guard lock(cookie_mutex_);
    cached = cookie_.has_value();
  }
  // With only an API key in use the cookie slot stays empty, so every call reads the webview
  // before it falls back to the key. The slot is tested again below under a new lock, as it may
  // have changed meanwhile.
  if (!cached) co_await read_session_cookie();
  {
    std::lock_guard lock(cookie_mutex_);
    if (cookie_) co_return Credential::session_cookie(*cookie_);
  }
  std::lock_guard lock(key_mutex_);
  if (api_key_) co_return Credential::api_key(*api_key_);
  co_return Credential::none();
}

// Changes only the copy in memory, not the stored entry. While a session cookie is cached,
// credential() goes on returning the cookie.
void CredentialSource::replace_api_key(std::optional<std::string> key) {
  std::lock_guard lock(key_mutex_);
  api_key_ = std::move(key);
}

std::optional<std::string> CredentialSource::current_account_key() const {
  std::optional<std::string> cookie;
  {
    std::lock_guard lock(cookie_mutex_);
    // Copied so that the hashing runs without the lock. A cookie text without a usable token falls
    // through to the API key.
    cookie = cookie_;
  }
  if (cookie)
    if (auto key = account_key_of(Credential::session_cookie(std::move(*cookie)))) return key;
  std::lock_guard lock(key_mutex_);
  if (api_key_) return account_key_of(Credential::api_key(*api_key_));
  return std::nullopt;
}

std::optional<CookieLanguage> CredentialSource::cookie_language() const {
  std::lock_guard lock(language_mutex_);
  return language_;
}

CredentialEntry::CredentialEntry(std::shared_ptr<SecretStore> store, std::string service, std::string user)
    : store_(std::move(store)), service_(std::move(service)), user_(std::move(user)) {}

std::expected<std::optional<std::string>, std::string> CredentialEntry::get_secret() const {
  return store_->read_secret(service_, user_);
}
std::expected<void, std::string> CredentialEntry::set_secret(std::string_view secret) const {
  return store_->write_secret(service_, user_, secret);
}
std::expected<void, std::string> CredentialEntry::delete_secret() const {
  return store_->delete_secret(service_, user_);
}

std::expected<CredentialEntry, std::string> api_key_entry(std::shared_ptr<SecretStore> store) {
  // Checked here because CredentialEntry uses its store without a null test.
  if (!store) return std::unexpected(std::string("no credential store is available"));
  return CredentialEntry(std::move(store), std::string(config::identifier), "apiKey");
}

std::optional<std::string> load_api_key(std::shared_ptr<SecretStore> store) {
  auto entry = api_key_entry(std::move(store));
  if (!entry) return std::nullopt;
  auto secret = entry->get_secret();
  // The first test covers a store that could not be read, the second an entry that does not exist.
  if (!secret || !*secret) return std::nullopt;
  return parse_api_key(**secret);
}

bool CredentialSource::holds_session_cookie() const {
  std::lock_guard lock(cookie_mutex_);
  return cookie_.has_value();
}

bool CredentialSource::holds_api_key() const {
  std::lock_guard lock(key_mutex_);
  return api_key_.has_value();
}

}  // namespace vornu::api

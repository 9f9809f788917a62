#pragma once
// The one credential source: the service's session cookie from the main webview, else the
// API key kept on this computer. Credential texts never reach a log line or an error text.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornu::api {

struct Credential {
  enum class Kind : std::uint8_t { None, SessionCookie, ApiKey };
  Kind kind = Kind::None;
  std::string text;  // the whole Cookie header value, or the key

  static Credential none() { return {}; }
  static Credential session_cookie(std::string t) { return {Kind::SessionCookie, std::move(t)}; }
  static Credential api_key(std::string k) { return {Kind::ApiKey, std::move(k)}; }
  explicit operator bool() const { return kind != Kind::None; }
  bool operator==(const Credential&) const = default;
};

enum class CookieLanguage : std::uint8_t { English, Japanese };

struct WebviewCookie {
  std::string name;
  std::string value;
};

// What one read of the main webview's cookies found.
struct CookieRead {
  std::optional<std::string> cookie_text;  // present only when a session cookie was among them
  std::optional<CookieLanguage> language;
};

inline constexpr std::string_view session_cookie_names[] = {"__Secure-better-auth.session_token",
                                                           "better-auth.session_token"};

// Forms the cookie text and language from the cookies the webview listed for the server
// (none: no main window, or the query failed).
CookieRead cookie_read_from(const std::optional<std::vector<WebviewCookie>>& cookies);

// The value of the first "; "-separated pair named as a session cookie with a non-empty value.
std::optional<std::string> session_token_from_cookies(std::string_view cookie_text);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 of the text.
std::string credential_fingerprint(std::string_view text);

// The account a credential speaks for: the fingerprint of the key, or of the session token
// inside the cookie text; none without either.
std::optional<std::string> account_key_of(const Credential& credential);

// Reads the main webview's cookies for the server; the application runs the blocking query on
// the blocking pool, never on the main thread.
class CookieReader {
 public:
  virtual ~CookieReader() = default;
  virtual boost::asio::awaitable<CookieRead> read_cookies() = 0;
};

// The API key's form: trimmed, 4 to 200 bytes, the fixed prefix, only A-Z a-z 0-9 _ -.
std::optional<std::string> parse_api_key(std::string_view text);

class CredentialSource {
 public:
  CredentialSource(std::shared_ptr<CookieReader> reader, std::optional<std::string> api_key);

  // The cookie wins over the key; the webview is read when nothing is cached or on force.
  boost::asio::awaitable<Credential> credential(bool force_refresh);
  // Reads the webview and replaces the cached cookie and language; true when a session
  // cookie was found.
  boost::asio::awaitable<bool> read_session_cookie();
  void replace_api_key(std::optional<std::string> key);

  // The account key of the cached credential; never reads the webview.
  std::optional<std::string> current_account_key() const;
  std::optional<CookieLanguage> cookie_language() const;
  // What the two slots hold at this moment; neither reads the webview.
  bool holds_session_cookie() const;
  bool holds_api_key() const;

 private:
  std::shared_ptr<CookieReader> reader_;
  mutable std::mutex cookie_mutex_;
  std::optional<std::string> cookie_;
  mutable std::mutex key_mutex_;
  std::optional<std::string> api_key_;
  mutable std::mutex language_mutex_;
  std::optional<CookieLanguage> language_;
};

// The API key's entry in the platform credential store.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Absent when there is no entry; an error text when the store cannot be read.
  virtual std::expected<std::optional<std::string>, std::string> read_secret(std::string_view service,
                                                                             std::string_view user) = 0;
  virtual std::expected<void, std::string> write_secret(std::string_view service, std::string_view user,
                                                        std::string_view secret) = 0;
  virtual std::expected<void, std::string> delete_secret(std::string_view service, std::string_view user) = 0;
};

class CredentialEntry {
 public:
  CredentialEntry(std::shared_ptr<SecretStore> store, std::string service, std::string user);
  std::expected<std::optional<std::string>, std::string> get_secret() const;
  std::expected<void, std::string> set_secret(std::string_view secret) const;
  std::expected<void, std::string> delete_secret() const;
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  std::shared_ptr<SecretStore> store_;
  std::string service_;
  std::string user_;
};

// Service = the application identifier, user "apiKey"; fails when no store is available.
std::expected<CredentialEntry, std::string> api_key_entry(std::shared_ptr<SecretStore> store);

// Start-up: the stored key when it reads and has the key's form; none otherwise, silently.
std::optional<std::string> load_api_key(std::shared_ptr<SecretStore> store);

}  // namespace vornu::api

#pragma once
// URLs as browsers read them (the WHATWG URL Standard): parsing with or without a base,
// serialisation, components, form-encoded queries and origins.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vornu::url {

// Why an input is not a URL; `text` is a short description such as "invalid port number".
struct UrlError {
  std::string text;
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

struct Origin {
  bool opaque = true;  // an opaque origin equals no other origin, not even itself
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  std::string serialize() const;  // "null" when opaque; the port only when not the default
};

class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  std::string href() const;
  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_host() const { return host_.has_value(); }
  // The serialised host: a lower-case domain, dotted IPv4, bracketed IPv6, an opaque host,
  // or empty when there is none.
  std::string host() const { return host_.value_or(std::string()); }
  std::optional<std::uint16_t> port() const { return port_; }  // explicit, non-default port
  // The explicit port, else the scheme's default; none for schemes without a default.
  std::optional<std::uint16_t> port_or_default() const;
  bool is_special() const;
  bool has_opaque_path() const { return std::holds_alternative<std::string>(path_); }
  std::string path() const;  // "/a/b", or the opaque path as is
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  // The query read as application/x-www-form-urlencoded pairs, decoded.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The path with the query, as an HTTP request target ("/a?b").
  std::string request_target() const;
  Origin origin() const;

  // Reference resolution: `reference` read against this URL.
  std::expected<Url, UrlError> join(std::string_view reference) const { return parse(reference, *this); }

  void set_path(std::string_view path);  // as the pathname setter: dot segments resolved
  void set_query(std::optional<std::string_view> query);  // none removes it
  void set_fragment(std::optional<std::string_view> fragment);
  void append_query_pair(std::string_view name, std::string_view value);  // form encoded

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::variant<std::vector<std::string>, std::string> path_;  // segments, or an opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Same scheme, host and port; opaque origins are never the same.
bool same_origin(const Url& a, const Url& b);

// Joins `reference` onto `base` and refuses results on another origin, so that a path such as
// "//other.host/x" can never send a request (and its credential) somewhere else.
std::expected<Url, UrlError> join_same_origin(const Url& base, std::string_view reference);

// application/x-www-form-urlencoded pieces.
std::string form_encode(std::string_view s);
std::string percent_decode(std::string_view s);

}  // namespace vornu::url

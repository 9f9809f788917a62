/*
 * Decides which addresses the program's windows may show and which page the main window starts on.
 * An address is reduced to scheme, host and port, then compared with the server's origin and the
 * local list that app_origins builds once from the server address. Both navigation policies read
 * that AppOrigins value, and only the main window's also admits the server. The functions keep no
 * state, so each answer depends on the arguments and build constants alone.
 */
#include "app/windows/window.hpp"

#include <cctype>

#include <fmt/format.h>

#include "config/build.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/json/json.hpp"

namespace vornu::window {
namespace {

// The origin the shell serves the embedded pages on.
constexpr std::string_view local_origin_text = "http://vornu.localhost";

// Lower-casing the host and filling in the default port let is_listed_origin compare plain fields:
// an http address without a port equals the same one with :80.
std::optional<ListedOrigin> listed_origin(const url::Url& u) {
  if (!u.has_host()) return std::nullopt;
  return ListedOrigin{u.scheme(), text::ascii_lower(u.host()), u.port_or_default()};
}

}  // namespace

std::string_view local_page_file(LocalPage page) {
  switch (page) {
    case LocalPage::Offline:
      return "offline.html";
    case LocalPage::SignIn:
      return "signin.html";
    case LocalPage::Update:
      return "update.html";
    case LocalPage::Recordings:
      return "recordings.html";
    case LocalPage::Settings:
      return "settings.html";
    case LocalPage::Consent:
      return "consent.html";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "index.html";
}

url::Url local_page_url(LocalPage page) {
  auto u = url::Url::parse(fmt::format("{}/{}", local_origin_text, local_page_file(page)));
  // The text is built from constants, so a parse failure is a programming error rather than bad
  // input.
  if (!u) throw std::logic_error("local page url");
  return *u;
}

std::optional<AppOrigins> app_origins(std::string_view server_url) {
  auto server = api::server_origin(server_url);
  if (!server) return std::nullopt;
  AppOrigins o{*server, {}};
  for (std::string_view text : {local_origin_text}) {
    auto u = url::Url::parse(text);
    if (!u) continue;
    if (auto l = listed_origin(*u)) o.local.push_back(*l);
  }
  return o;
}

bool same_origin(const api::ServerOrigin& origin, const url::Url& address) {
  return api::same_origin(address.href(), origin);
}

bool is_listed_origin(const std::vector<ListedOrigin>& list, const url::Url& address) {
  auto o = listed_origin(address);
  if (!o) return false;
  for (const auto& entry : list)
    if (entry.scheme == o->scheme && entry.host == o->host && entry.port == o->port) return true;
  return false;
}

bool is_tour_page(const api::ServerOrigin& origin, const url::Url& address) {
  // An origin does not cover user name or password, so they are checked separately; the path must
  // match exactly.
  return same_origin(origin, address) && address.username().empty() && address.password().empty() &&
         address.path() == "/tour/play";
}

bool is_sign_in_host(std::string_view host) {
  if (host == "google.com") return true;
  // The leading dot matters: "accounts.google.com" passes this test, "notgoogle.com" does not.
  if (host.size() > 10 && host.ends_with(".google.com")) return true;
  return host == config::sign_in_host;
}

Navigation main_navigation(const AppOrigins& origins, const url::Url& address) {
  if (address.href() == "about:blank") return Navigation::Allow;
  // The allowed origins come before the sign-in test, so a server that is itself on a sign-in host
  // still loads in the window.
  if (same_origin(origins.server, address)) return Navigation::Allow;
  if (is_listed_origin(origins.local, address)) return Navigation::Allow;
  const auto& scheme = address.scheme();
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    if (scheme != "mailto" && address.has_host() && !address.host().empty() &&
        is_sign_in_host(text::ascii_lower(address.host())))
      return Navigation::BrowserSignIn;
    return Navigation::OpenOutside;
  }
  return Navigation::Blocked;
}

bool local_window_navigation(const AppOrigins& origins, const url::Url& address) {
  return address.href() == "about:blank" || is_listed_origin(origins.local, address);
}

std::string main_window_title(std::string_view server_url, bool overridden) {
  std::string title(config::product_name);
  if (!overridden) return title;
  auto o = api::server_origin(server_url);
  if (!o) return title;
  // The port appears only when it differs from the scheme's default: https on 8443 gives
  // "host:8443", on 443 just "host".
  std::uint16_t default_port = o->scheme == "https" ? 443 : 80;
  auto host = o->port == default_port ? o->host : fmt::format("{}:{}", o->host, o->port);
  return fmt::format("{} \u2014 OVERRIDE: {}", title, host);
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

FirstPage first_page(const RouteFacts& f) {
  if (!f.reachable) return FirstPage::Offline;
  if (!f.signed_in || !f.setup_done) return FirstPage::Onboarding;
  // A version below the minimum still gets Home while the recorder is busy.
  if (f.below_minimum && f.recorder_idle) return FirstPage::Update;
  return FirstPage::Home;
}

}  // namespace vornu::window

#pragma once
// The main window: its local pages, the origins it may show, its navigation policy, its title
// and the choice of its first page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/server.hpp"
#include "core/url/url.hpp"

namespace vornu::window {

inline constexpr std::string_view main_label = "main";

enum class LocalPage : std::uint8_t { Offline, SignIn, Update, Recordings, Settings, Consent };
std::string_view local_page_file(LocalPage page);
// The page's address on the local origin.
url::Url local_page_url(LocalPage page);

// The origin of any URL with a host; the port is the explicit one, else the scheme's default
// (none for schemes without one).
struct ListedOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const ListedOrigin&) const = default;
};

struct AppOrigins {
  api::ServerOrigin server;
  std::vector<ListedOrigin> local;
};

// None when the server address has no http or https origin.
std::optional<AppOrigins> app_origins(std::string_view server_url);

bool same_origin(const api::ServerOrigin& origin, const url::Url& address);
bool is_listed_origin(const std::vector<ListedOrigin>& list, const url::Url& address);
bool is_tour_page(const api::ServerOrigin& origin, const url::Url& address);
// "google.com", a subdomain of it, or the service's own sign-in host (already lower case).
bool is_sign_in_host(std::string_view lower_host);

// What the main window's policy does with one navigation.
enum class Navigation : std::uint8_t {
  Allow,
  BrowserSignIn,  // refused; the program's own browser sign-in starts
  OpenOutside,    // refused; the address goes to the default browser
  Blocked,        // refused with "blocked navigation to scheme {}"
};
Navigation main_navigation(const AppOrigins& origins, const url::Url& address);
// The small windows (prompts, presence, muted hint): "about:blank" and local pages only.
bool local_window_navigation(const AppOrigins& origins, const url::Url& address);

// "Vornu", or "Vornu — OVERRIDE: {host[:port]}" for an overridden server address.
std::string main_window_title(std::string_view server_url, bool overridden);

// The text as a JSON string literal, for the initialisation scripts.
std::string json_string(std::string_view text);

// The first page of the main window.
enum class FirstPage : std::uint8_t { Offline, Onboarding, Update, Home };
struct RouteFacts {
  bool reachable = false;      // any reply to GET /api/app/config
  bool signed_in = false;      // a session cookie in the main webview
  bool below_minimum = false;  // this version is below the service's minimum
  bool recorder_idle = true;
  bool setup_done = false;     // `appSetupDone`
};
FirstPage first_page(const RouteFacts& facts);

}  // namespace vornu::window

/*
 * Runs both ends of a sign-in that happens in the default browser. The start makes a pairing,
 * builds the login address from it and parks it in the slot; the link handler later sorts a
 * returning link by its host. `session` and `auth` links must match the parked pairing and empty
 * the slot before a spawned task continues, so both dependency structs have to share one slot.
 * `connect` and `join` links leave the slot alone and end at the main window.
 */
#include "core/pairing/browser_sign_in.hpp"

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/url/url.hpp"

namespace vornu::pairing {
namespace {

constexpr std::string_view target = "vornu::signin";

// Logs just the fixed text of the error, so no part of a link, which may carry secrets, reaches
// the log.
void refuse(PairingError e) { log::warn(target, "deep link rejected: {}", pairing_error_text(e)); }

}  // namespace

// `slot` and `clock` must be set; the function objects may be empty. Without `tenant_key` no
// tenant is sent, and without `english` the language is "ja".
void start_browser_sign_in(const BrowserSignIn& deps, bool show_waiting) {
  auto now = deps.clock->monotonic_now();
  // A recording may be running: a random source that fails ends this sign-in, not the process.
  auto pairing = new_pairing(now, deps.random);
  if (!pairing) {
    log::error(target, "cannot start the sign-in: the secure random source failed");
    return;
  }
  std::optional<std::string> tenant;
  if (deps.tenant_key) tenant = deps.tenant_key();
  std::string_view lang = deps.english && deps.english() ? "en" : "ja";
  auto address = login_url(deps.base_url, *pairing, tenant, lang);
  if (!address) {
    log::error(target, "cannot build the login url");
    return;
  }
  // Stored once the address exists, so a failure above leaves an earlier pairing in place, and
  // before the browser opens, so even a quick answer finds its nonce.
  deps.slot->replace(std::move(*pairing));
  log::info(target, "sign-in started in the browser");
  if (deps.open_browser) {
    auto opened = deps.open_browser(*address);
    if (!opened) log::error(target, "cannot open the default browser: {}", text::error_for_log(opened.error()));
  }
  if (show_waiting && deps.show_waiting_page) deps.show_waiting_page();
}

void handle_deep_link(const LinkHandler& deps, const std::vector<std::string>& links) {
  for (const auto& l : links) handle_link(deps, l);
}

void handle_link(const LinkHandler& deps, std::string_view link) {
  auto parsed = url::Url::parse(link);
  if (!parsed) return refuse(PairingError::NotPairingUrl);
  const url::Url& u = *parsed;
  if (u.scheme() != "vornu") {
    log::warn(target, "deep link with scheme {} ignored", u.scheme());
    return;
  }
  auto pending = deps.slot->copy();
  std::string host = u.has_host() ? u.host() : std::string();

  if (host == "session") {
    auto checked = pairing_check(pending, u, deps.clock->monotonic_now());
    if (!checked) return refuse(checked.error());
    auto name = query_value(u, "n");
    if (!name || !is_session_cookie_name(*name)) return refuse(PairingError::BadCookieName);
    auto value = query_value(u, "v");
    if (!value) return refuse(PairingError::BadCookieValue);
    auto cookie = session_cookie_new(*name, *value);
    if (!cookie) return refuse(cookie.error());
    // Emptied after the last check: a malformed link does not use up the pairing, while a second
    // delivery of a good one gets NoPending.
    deps.slot->remove();
    deps.spawn_store_session(std::move(*cookie));
    return;
  }
  if (host == "auth") {
    auto checked = pairing_check(pending, u, deps.clock->monotonic_now());
    if (!checked) return refuse(checked.error());
    auto code = query_value(u, "code");
    if (!code || !valid_sign_in_code(*code)) return refuse(PairingError::BadCode);
    std::string verifier = checked->verifier;
    deps.slot->remove();
    deps.spawn_exchange(std::move(*code), std::move(verifier));
    return;
  }
  if (host == "connect") {
    auto p = query_value(u, "p");
    auto t = query_value(u, "t");
    if (!p || !valid_connector_name(*p) || !t || !valid_connect_token(*t))
      return refuse(PairingError::BadConnectLink);
    auto base = url::Url::parse(deps.base_url);
    // An unparsable base skips the navigation but the window is still shown. The name and token
    // checks above allow no `/`, `&`, `#` or `%`, so both are joined in unescaped: `p` = "mail"
    // gives "/api/connectors/mail/complete".
    if (base) {
      base->set_path("/api/connectors/" + *p + "/complete");
      base->set_query("t=" + *t);
      base->set_fragment(std::nullopt);
      if (deps.navigate_main) deps.navigate_main(base->href());
    }
    if (deps.show_main_window) deps.show_main_window();
    log::info(target, "connector authorization returned to the window");
    return;
  }
  if (host == "join") {
    auto tenant = query_value(u, "tenant");
    if (!tenant || !valid_tenant_key(*tenant)) return refuse(PairingError::BadTenantKey);
    if (deps.store_tenant_key) deps.store_tenant_key(*tenant);
    log::info(target, "tenant key stored from an invite link");
    if (deps.show_main_window) deps.show_main_window();
    return;
  }
  refuse(PairingError::NotPairingUrl);
}

}  // namespace vornu::pairing

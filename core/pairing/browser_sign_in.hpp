#pragma once
// The start of a browser sign-in and the handler of the `vornu://` links that come back. Both
// reach the windows, the browser and the settings only through the function objects below.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/pairing/pairing.hpp"

namespace vornu::pairing {

struct BrowserSignIn {
  std::string base_url;
  std::shared_ptr<PairingSlot> slot;
  std::shared_ptr<const Clock> clock;
  SecureRandom random = system_secure_random;
  // The group-policy key, else the settings' `tenantKey`, else none.
  std::function<std::optional<std::string>()> tenant_key;
  std::function<bool()> english;
  // Opens the address in the default browser; the error text never repeats the address.
  std::function<std::expected<void, std::string>(const std::string& address)> open_browser;
  // Shows the local sign-in page with "waiting=1" when a main window exists; errors ignored.
  std::function<void()> show_waiting_page;
};

void start_browser_sign_in(const BrowserSignIn& deps, bool show_waiting);

struct LinkHandler {
  std::string base_url;
  std::shared_ptr<PairingSlot> slot;
  std::shared_ptr<const Clock> clock;
  // The two slow actions run as tasks of their own; these only start them.
  std::function<void(SessionCookie)> spawn_store_session;
  std::function<void(std::string code, std::string verifier)> spawn_exchange;
  // Navigates the main window; false when there is none (nothing else happens then).
  std::function<bool(const std::string& address)> navigate_main;
  std::function<void()> show_main_window;
  // Sets the settings' `tenantKey` and saves; a failed save is the store's to log.
  std::function<void(const std::string& tenant)> store_tenant_key;
};

// One link event: every address on its own, in order.
void handle_deep_link(const LinkHandler& deps, const std::vector<std::string>& links);
void handle_link(const LinkHandler& deps, std::string_view link);

}  // namespace vornu::pairing

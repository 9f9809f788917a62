#pragma once
// The browser sign-in and the `vornu://` link handler wired to the shell: the default browser,
// the main window, the link listener and the main webview's cookie store.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/api/client.hpp"
#include "core/pairing/browser_sign_in.hpp"
#include "core/pairing/session_storage.hpp"
#include "core/runtime/runtime.hpp"
#include "core/signin/sign_in_state.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::app {

// Navigates the main window; false when there is none.
bool navigate_main(const shell::App& app, const std::string& address);

// Writes into the main webview's cookie store on the main thread, in order with the window
// requests made after it.
std::shared_ptr<pairing::WebviewCookieWriter> main_cookie_writer(shell::App app);

struct SignInWiring {
  shell::App app;
  rt::Runtime* runtime = nullptr;
  std::string base_url;
  std::shared_ptr<pairing::PairingSlot> slot;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<api::ApiClient> client;
  std::function<std::optional<std::string>()> tenant_key;
  std::function<bool()> english;
  std::function<void(const std::string&)> store_tenant_key;
  // Opens the service's home page in the main window.
  std::function<void()> open_home_page;
};

pairing::BrowserSignIn browser_sign_in(const SignInWiring& w);
pairing::SessionStorage session_storage(const SignInWiring& w);
pairing::LinkHandler link_handler(const SignInWiring& w);
// The sign-in reaction with the shell's notifications and the per-language notice texts; the
// caller fills in the rest (uploads, detection, pages).
signin::SignInState sign_in_state(const shell::App& app);

// Registers the handler once as the listener of incoming links.
void listen_for_links(const shell::App& app, pairing::LinkHandler handler);

}  // namespace vornu::app

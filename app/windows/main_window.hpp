#pragma once
// The main window on the shell: its creation with its handlers, the page it shows, and the
// operations that find it by its label.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/state.hpp"
#include "app/windows/window.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::window {

// What the main window hands to the sign-in subsystem; empty slots do nothing.
struct WindowHooks {
  std::function<void(shell::App)> browser_sign_in;                // a sign-in host was asked for
  std::function<void(shell::App, url::Url)> on_sign_in_changed;  // after every finished load
};
WindowHooks& hooks();

shell::Result<std::shared_ptr<shell::Window>> create_main_window(const shell::App& app, std::string_view server_url,
                                                                 bool overridden,
                                                                 std::shared_ptr<shell::Menu> menu, bool visible);

// Chooses the main window's page: offline, onboarding, update or home. Never logs.
rt::Task<void> route(shell::App app);

void open_local_page(const shell::App& app, LocalPage page);
void open_server_page(const shell::App& app, std::optional<url::Url> address);
void ensure_server_page(const shell::App& app, const url::Url& address);
void open_home_page(const shell::App& app);
void show_main_window(const shell::App& app);
bool main_window_in_front(const shell::App& app);
std::optional<shell::Monitor> pick_monitor(const shell::App& app);

// The main window's policy with its side effects: the browser sign-in, the default browser,
// the warn line of a blocked scheme.
bool filter_main_navigation(const shell::App& app, const AppOrigins& origins, const url::Url& address);
bool main_new_window_handler(const shell::App& app, const AppOrigins& origins, const url::Url& address);
void main_page_load_handler(shell::Window& window, const url::Url& address, shell::PageLoad event);

}  // namespace vornu::window

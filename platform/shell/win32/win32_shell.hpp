#pragma once
// The Win32 shell: the main thread's message loop (a message-only window takes the work handed
// to it), native windows whose content a page engine fills, the notification-area icon with its
// menu and balloons, task dialogs, the shell's opener, the updater's installer start, and single
// instance and the link scheme through the Windows backends.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/transport.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/webview_host.hpp"

namespace vornu::shell::win32 {

// What the program tells the user once when its windows can show no page.
struct WebviewMissingNotice {
  std::string title = "Vornu";
  std::string message =
      "Vornu needs the Microsoft Edge WebView2 Runtime to show its windows. Recording, uploads and the "
      "tray keep working without it.";
  std::string download_label = "Download the runtime";
  std::string dismiss_label = "Not now";
  std::string download_url = "https://developer.microsoft.com/microsoft-edge/webview2/";
};

struct Options {
  std::vector<std::string> args;  // program path first
  std::filesystem::path cwd;      // empty: the current folder
  // The per-user data bases; empty: the known folders.
  std::filesystem::path local_data_base;
  std::filesystem::path roaming_data_base;
  // The updater's transports; left empty with a runtime given, the program's HTTP client.
  std::shared_ptr<api::HttpTransport> feed_transport;
  std::shared_ptr<api::HttpTransport> download_transport;
  rt::Runtime* runtime = nullptr;
  // Fills the windows with pages; null: WebView2, started on the main thread as the program
  // starts, its runtime looked up in `webview_registry` (null: the system's). Without a runtime
  // the windows stay empty and the notice below is shown once.
  std::shared_ptr<WebviewEngine> engine;
  const platform::Registry* webview_registry = nullptr;
  WebviewMissingNotice webview_missing;
  // The command line the installer is started with in the "passive" mode.
  std::string passive_installer_arguments = "/P";
};

// The builder's facilities set up, the single-instance check done. A second start hands its
// arguments and folder to the first and fails with `handed_over`. Call it on the main thread.
std::expected<std::unique_ptr<Application>, BuildError> build(Builder builder, AppContext context, Options options);

// The message the tray's window gets from the notification area (version 4: the event in the
// low word of lParam, the icon's number in the high word).
inline constexpr unsigned tray_callback_message = 0x8000 + 3;  // WM_APP + 3

// What tests and the program's own diagnostics read; null or false for another backend.
void* native_window(const Window& window);  // the HWND
void* tray_window(const App& app);          // the HWND that receives the tray's messages
bool tray_icon_shown(const App& app, std::string_view id);  // the system accepted the icon
unsigned tray_icon_number(const App& app, std::string_view id);  // its uID; 0 when none
std::size_t webview_notices(const App& app);                 // how often the notice was shown

}  // namespace vornu::shell::win32

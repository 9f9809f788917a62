#pragma once
// The WebView2 page engine behind the shell's webview seam: one controller and webview per
// window, the engine's own page script, web messages with the sender's address as the runtime
// reports it, the navigation and new-window hooks, the local origin answered from the asset
// table, permissions, process failures and the shared cookie store.
//
// Threads: every call and callback on the window thread (a single-threaded apartment).
// Completion handlers hand their result back to the loop through `post`; the cookie reads of
// other threads wait for the loop, which never waits for them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/webview2/com.hpp"
#include "platform/shell/webview2/loader.hpp"
#include "platform/shell/webview_host.hpp"

namespace vornu::shell::webview2 {

struct EngineHooks {
  // Runs `task` later on the window thread; false when the loop has ended.
  std::function<bool(std::function<void()>)> post;
  std::function<bool()> on_window_thread;
  // For the message rate bound; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How long a cookie read of another thread waits for the loop.
  std::chrono::milliseconds cookie_wait{10'000};
};

// Bounds on what a page sends.
inline constexpr std::size_t kMaxMessageUnits = 1024 * 1024;  // UTF-16 units of one message
inline constexpr int kMaxMessagesPerSecond = 1000;            // per webview
inline constexpr std::size_t kMaxUriUnits = 64 * 1024;

// The engine's own page script: window.__VORNU_IPC__ over window.chrome.webview, top frame only.
std::string engine_script();
// `text` made to run in the top frame only.
std::string top_frame_only(const std::string& text);

std::unique_ptr<WebviewEngine> make_engine(wv2::Ref<wv2::ICoreWebView2Environment> environment, EngineHooks hooks);

// The whole start on the window thread, which must have entered a single-threaded apartment
// (CoInitializeEx with COINIT_APARTMENTTHREADED) and run a message loop: finds the runtime in
// `registry` (platform::windows::system_registry()), creates the environment under the local
// data folder and makes the engine; `done` runs once, from the loop. The engine's cookie store
// exists from the start and answers none (and refuses writes) while no webview is alive.
using EngineDone = std::function<void(std::expected<std::unique_ptr<WebviewEngine>, LoaderError>)>;
void start_engine(const platform::Registry& registry, const std::filesystem::path& local_data_folder, EngineHooks hooks,
                  EngineDone done);

}  // namespace vornu::shell::webview2

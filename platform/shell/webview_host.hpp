#pragma once
// The page engine inside a native window, as a window backend drives it: the Win32 shell owns
// the window, its message loop, the invoke dispatch and the permission check; an engine (WebView2)
// fills the window's client area with a page. Without an engine a window shows nothing and the
// program keeps running in the tray.
//
// Threads: every call here, and every callback, on the thread that owns the native window.
//
// The invoke channel over an engine's messages. The page posts text messages:
//   {"id": <number>, "cmd": "<command>", "args": {...}}
// and the program answers each with exactly one of
//   {"id": <number>, "ok": <json>}        {"id": <number>, "err": "<rejection text>"}
// and streams channel messages as
//   {"channel": <callback id>, "index": <number>, "message": <json>}
// The engine's own script (added before the window's init script) turns these into the
// window.__VORNU_IPC__ object described in shell.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/url/url.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::shell {

struct WebviewEvents {
  // A message the page posted. `source` is the engine's record of the sending document (its
  // address), never anything the page's script chose; messages of frames other than the top
  // one never arrive here.
  std::function<void(const url::Url& source, std::string message)> on_message;
  // A navigation of the top document is about to start; false cancels it.
  std::function<bool(const url::Url& to)> on_navigation_starting;
  // The page asked for a new window; false refuses it (the handler may open it elsewhere).
  std::function<bool(const url::Url& to, const NewWindowFeatures& features)> on_new_window;
  std::function<void(const url::Url& at, PageLoad load)> on_page_load;
  // The engine's process for this page failed; the text names the kind for the log.
  std::function<void(std::string what)> on_process_failed;
};

struct WebviewOptions {
  std::string url;                         // the first address (absolute)
  std::optional<InitScript> init_script;   // the window's own, after the engine's
  const AssetTable* assets = nullptr;      // answered for `local_origin` only
  std::string content_security_policy;
};

struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class WebviewHost {
 public:
  virtual ~WebviewHost() = default;
  virtual Result<> navigate(const url::Url& to) = 0;
  virtual Result<> reload() = 0;
  virtual Result<> set_bounds(PixelRect client) = 0;  // physical pixels of the window's client area
  // The window moved on the screen: the engine places its popups (menus, pickers) anew.
  virtual Result<> parent_moved() = 0;
  virtual Result<> set_visible(bool visible) = 0;
  virtual Result<> focus() = 0;
  // A text message to the page (one of the answers above).
  virtual Result<> post_message(const std::string& json_text) = 0;
  virtual Result<> eval(std::string script) = 0;
  virtual Result<url::Url> url() const = 0;
  // Releases the engine's objects; no callback runs after it.
  virtual void close() = 0;
};

class WebviewEngine {
 public:
  virtual ~WebviewEngine() = default;
  using Created = std::function<void(Result<std::unique_ptr<WebviewHost>>)>;
  // Creates a page engine in `native_window` (an HWND); `done` runs later on the window's thread.
  virtual void create(void* native_window, WebviewOptions options, WebviewEvents events, Created done) = 0;
  // The main webview's cookies (the session cookie); null until a webview exists.
  virtual std::shared_ptr<platform::WebviewCookieStore> cookies() = 0;
};

}  // namespace vornu::shell

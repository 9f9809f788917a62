#pragma once
// The webview application shell, as the program uses it: one builder, one application with its
// event loop on the main thread, windows with their webviews by label, the invoke channel with
// its permission check, the facilities (single instance, link scheme, opener, notifications,
// dialogs, self-update), monitors, the path service, power notifications and the main
// webview's cookie store. A backend implements these classes; the headless one lives in
// headless/, a WebView2 one would sit beside it.
//
// Threads: the main thread owns every window. Window requests (navigate, show, hide, ...) may
// be made from any thread; off the main thread they are handed to it and not waited for, so
// their error only reports what can be known at once (the window is gone). Window queries
// (url, is_visible, ...) wait for the main thread's answer; on the main thread they run inline.
// Handlers given to the shell run on the main thread and must not block.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/url/url.hpp"
#include "platform/shell/acl.hpp"
#include "platform/shell/assets.hpp"
#include "platform/webview_cookies.hpp"

namespace vornu::shell {

// Every failure of the shell is a display text.
template <class T = void>
using Result = std::expected<T, std::string>;

// The origin on which the shell serves the asset table (scheme http, default port).
inline constexpr std::string_view local_origin = "http://vornu.localhost";
// The page-side channel of invoke replies streamed to a callback.
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

class AppHandle;
using App = std::shared_ptr<AppHandle>;  // cheap to copy; every task keeps its own

// ---------------------------------------------------------------------------------------------
// Application context: what the shell takes once, before the application exists.

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file text
  std::string install_mode;  // "passive"
};

struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  std::string product_name;
  std::string identifier;  // names the per-user data folders
  std::string version;
  std::string content_security_policy;  // one text; hashes are appended per page
  const AssetTable* assets = nullptr;   // served at `local_origin`; lives for the process
  Acl acl;                              // manifests and the resolved built-in table
  json::Value plugins;                  // plugin name -> settings ("deep-link", "updater")
  std::optional<Icon> default_window_icon;
};

// ---------------------------------------------------------------------------------------------
// Run and window events.

class RunEvent {
 public:
  enum class Kind : std::uint8_t { Ready, ExitRequested, Exit };
  Kind kind() const { return kind_; }
  // ExitRequested: the code the exit was asked with (none: the last window went away).
  std::optional<int> exit_code() const { return code_; }
  bool restart() const { return restart_; }  // a restart request cannot be held back
  void prevent_exit() const {
    if (prevented_) *prevented_ = true;
  }
  RunEvent(Kind k, std::optional<int> code = {}, bool restart = false, bool* prevented = nullptr)
      : kind_(k), code_(code), restart_(restart), prevented_(prevented) {}

 private:
  Kind kind_;
  std::optional<int> code_;
  bool restart_;
  bool* prevented_;
};

class WindowEvent {
 public:
  enum class Kind : std::uint8_t { CloseRequested, Focused, Destroyed, Resized, Moved, ScaleChanged };
  Kind kind() const { return kind_; }
  bool focused() const { return focused_; }  // Focused: gained (true) or lost (false)
  void prevent_close() const {
    if (prevented_) *prevented_ = true;
  }
  WindowEvent(Kind k, bool focused = false, bool* prevented = nullptr)
      : kind_(k), focused_(focused), prevented_(prevented) {}

 private:
  Kind kind_;
  bool focused_;
  bool* prevented_;
};

enum class PageLoad : std::uint8_t { Started, Finished };

// ---------------------------------------------------------------------------------------------
// Monitors and geometry. Physical pixels unless named logical.

struct Position {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct Rect {
  Position position;
  Size size;
};
struct Monitor {
  std::string name;
  Rect area;
  Rect work_area;
  double scale_factor = 1.0;
};

// ---------------------------------------------------------------------------------------------
// Windows. One window carries one webview of the same label.

struct NewWindowFeatures {
  std::optional<Size> size;
  std::optional<Position> position;
};

class Window;
using NavigationHandler = std::function<bool(const url::Url&)>;  // true: allow
using NewWindowHandler = std::function<bool(const url::Url&, const NewWindowFeatures&)>;  // true: allow
using PageLoadHandler = std::function<void(Window&, const url::Url&, PageLoad)>;

// Runs at the start of every document the window's frames load (the top frame only, when
// asked), before any script of the page.
//
// What a page's script finds of the shell, in every document a backend serves (a webview, or
// a real browser standing in for one, which gets it as an init script before this one):
//   window.__VORNU_IPC__.invoke(command, args) -> Promise
//     `args` is a plain object of named arguments, sent as JSON. The promise resolves with the
//     command's JSON reply and rejects with its rejection text (a string). An argument value
//     that is an object carrying a function under the key "__VORNU_TO_IPC__" is sent as that
//     function's result instead (how a channel reference travels).
//   window.__VORNU_IPC__.transformCallback(fn) -> number
//     Registers `fn` under a new id. A channel reference is the text "__CHANNEL__:" and that
//     id; each message the program sends on the channel calls fn({index, message}), index
//     counting from 0 per channel in the order sent (delivery may be out of that order); a
//     closing message is {end: true}.
// The caller's origin is the one the page is on as the engine knows it (the message's source
// in a webview, the request's Origin header in a browser), never a value the page chose.
struct InitScript {
  std::string text;
  bool top_frame_only = true;
};

// ---------------------------------------------------------------------------------------------
// Menus and the tray.
//
// A menu is a list of entries the program builds and keeps; the entries are live: their text,
// enabled and checked states change in place, and entries move in and out of a menu by
// position. A backend reads them when it shows them (a popup menu is made from the entries
// when it opens, a window's menu bar follows each change), so every call here maps to one
// call of the system's (InsertMenuItem, RemoveMenu, SetMenuItemInfo, Shell_NotifyIcon).
// Every call is thread-safe. A click on an item reaches the builder's menu handler with the
// item's id on the main thread.

class Menu;

class MenuItem {
 public:
  enum class Kind : std::uint8_t { Action, Check, Separator, Submenu };

  static std::shared_ptr<MenuItem> action(std::string id, std::string text, bool enabled = true,
                                          std::string accelerator = {}) {
    return std::shared_ptr<MenuItem>(
        new MenuItem(Kind::Action, std::move(id), std::move(text), enabled, false, std::move(accelerator), nullptr));
  }
  static std::shared_ptr<MenuItem> check(std::string id, std::string text, bool checked, bool enabled = true) {
    return std::shared_ptr<MenuItem>(
        new MenuItem(Kind::Check, std::move(id), std::move(text), enabled, checked, {}, nullptr));
  }
  static std::shared_ptr<MenuItem> separator() {
    return std::shared_ptr<MenuItem>(new MenuItem(Kind::Separator, {}, {}, true, false, {}, nullptr));
  }
  static std::shared_ptr<MenuItem> submenu(std::string text, std::shared_ptr<Menu> items, bool enabled = true) {
    return std::shared_ptr<MenuItem>(
        new MenuItem(Kind::Submenu, {}, std::move(text), enabled, false, {}, std::move(items)));
  }

  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }  // empty for separators and submenus
  const std::string& accelerator() const { return accelerator_; }  // "Ctrl+R"; empty: none
  const std::shared_ptr<Menu>& items() const { return items_; }   // a submenu's entries
  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }
  bool enabled() const {
    std::lock_guard lock(m_);
    return enabled_;
  }
  bool checked() const {
    std::lock_guard lock(m_);
    return checked_;
  }
  void set_text(std::string text) {
    std::lock_guard lock(m_);
    text_ = std::move(text);
  }
  void set_enabled(bool enabled) {
    std::lock_guard lock(m_);
    enabled_ = enabled;
  }
  void set_checked(bool checked) {
    std::lock_guard lock(m_);
    checked_ = checked;
  }

 private:
  MenuItem(Kind k, std::string id, std::string text, bool enabled, bool checked, std::string accel,
           std::shared_ptr<Menu> items)
      : kind_(k), id_(std::move(id)), accelerator_(std::move(accel)), items_(std::move(items)),
        text_(std::move(text)), enabled_(enabled), checked_(checked) {}
  const Kind kind_;
  const std::string id_;
  const std::string accelerator_;
  const std::shared_ptr<Menu> items_;
  mutable std::mutex m_;
  std::string text_;
  bool enabled_;
  bool checked_;
};

// A window's menu bar (its entries are submenus) or a popup menu (the tray's).
class Menu {
 public:
  explicit Menu(std::vector<std::shared_ptr<MenuItem>> entries = {}) : entries_(std::move(entries)) {}
  std::vector<std::shared_ptr<MenuItem>> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  void append(std::shared_ptr<MenuItem> entry) {
    std::lock_guard lock(m_);
    entries_.push_back(std::move(entry));
  }
  // At `position` counted from 0; fails past the end or when the entry is already in.
  Result<> insert(std::size_t position, std::shared_ptr<MenuItem> entry) {
    std::lock_guard lock(m_);
    if (position > entries_.size()) return std::unexpected(std::string("position past the end of the menu"));
    for (const auto& e : entries_)
      if (e == entry) return std::unexpected(std::string("the entry is already in the menu"));
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
    return {};
  }
  Result<> remove(const std::shared_ptr<MenuItem>& entry) {
    std::lock_guard lock(m_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (*it == entry) {
        entries_.erase(it);
        return {};
      }
    return std::unexpected(std::string("the entry is not in the menu"));
  }
  // The item with `id` here or in a submenu; null when none.
  std::shared_ptr<MenuItem> find(std::string_view id) const {
    for (const auto& e : entries()) {
      if (e->kind() == MenuItem::Kind::Submenu) {
        if (auto found = e->items()->find(id)) return found;
      } else if (!id.empty() && e->id() == id) {
        return e;
      }
    }
    return nullptr;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<MenuItem>> entries_;
};

// What the notification-area icon reports of the mouse. Shown menus report clicks of their
// items through the menu handler instead.
struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayIconOptions {
  std::string id;
  Icon icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = false;  // the menu opens on a right click only unless set
  std::function<void(const TrayIconEvent&)> on_icon_event;  // main thread; must not block
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Result<> set_icon(Icon icon) = 0;
  // The system cuts a long tooltip (127 characters on Windows).
  virtual Result<> set_tooltip(std::string tooltip) = 0;
  virtual Result<> set_menu(std::shared_ptr<Menu> menu) = 0;
};

using MenuEventHandler = std::function<void(App, std::string_view item_id)>;

struct WindowOptions {
  std::string label;
  // An absolute URL, or a path on the local origin ("index.html").
  std::string url = "index.html";
  std::string title;
  std::optional<Size> inner_size;      // logical
  std::optional<Size> min_inner_size;  // logical
  std::optional<Position> position;    // logical
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool minimizable = true;
  bool maximizable = true;
  bool shadow = true;
  bool content_protected = false;  // kept out of screen captures
  std::shared_ptr<Menu> menu;
  std::optional<InitScript> init_script;  // at most one
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  PageLoadHandler on_page_load;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual App app() const = 0;

  // Requests (not waited for off the main thread).
  virtual Result<> navigate(const url::Url& to) = 0;
  virtual Result<> reload() = 0;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<> set_size(Size logical) = 0;
  virtual Result<> set_position(Position logical) = 0;
  virtual Result<> set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual Result<> close() = 0;    // as the user would: a close request the handler may refuse
  virtual Result<> destroy() = 0;  // no close request

  // Queries (wait for the main thread).
  virtual Result<url::Url> url() const = 0;  // the page's current address
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<Size> inner_size() const = 0;  // physical
  virtual Result<double> scale_factor() const = 0;

  // The outer frame in physical pixels, the maximized and full-screen states, and scripts in the
  // window's page. A backend without them answers with an error, which callers treat as the
  // safe answer.
  virtual Result<Position> outer_position() const { return std::unexpected(std::string("not available")); }
  virtual Result<Size> outer_size() const { return std::unexpected(std::string("not available")); }
  virtual Result<bool> is_maximized() const { return std::unexpected(std::string("not available")); }
  virtual Result<bool> is_fullscreen() const { return std::unexpected(std::string("not available")); }
  virtual Result<> maximize() { return std::unexpected(std::string("not available")); }
  virtual Result<> unmaximize() { return std::unexpected(std::string("not available")); }
  virtual Result<> set_outer_position(Position physical) {
    (void)physical;
    return std::unexpected(std::string("not available"));
  }
  virtual Result<> set_inner_size_physical(Size physical) {
    (void)physical;
    return std::unexpected(std::string("not available"));
  }
  virtual Result<> eval(std::string script) {
    (void)script;
    return std::unexpected(std::string("not available"));
  }
};

// ---------------------------------------------------------------------------------------------
// The invoke channel.

// A page callback that receives streamed messages, each delivered as {index, message} with
// index counting from 0.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  virtual Result<> send(json::Value message) = 0;
};

// Completed exactly once. A reply dropped uncompleted rejects with "Command {} not found".
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(json::Value value) = 0;
  virtual void reject(std::string text) = 0;
};

struct Invoke {
  std::string command;
  // The JSON object of named arguments, or raw bytes when the page sent bytes.
  std::optional<json::Value> args;
  std::optional<std::string> bytes;
  std::shared_ptr<Window> window;
  std::unique_ptr<Reply> reply;
  // The argument `key` as a channel: the text "__CHANNEL__:" and the page's callback id. Any
  // other value fails with the shell's invalid-arguments text, before the command runs.
  std::function<Result<std::shared_ptr<Channel>>(std::string_view key)> channel;
};

// Returns true when it took the call; false leaves the call to the shell ("not found").
using InvokeHandler = std::function<bool(Invoke&)>;

// ---------------------------------------------------------------------------------------------
// Facilities.

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<> open_url(std::string_view url) = 0;                 // default browser / handler
  virtual Result<> open_path(const std::filesystem::path& path) = 0;  // default application
  virtual Result<> reveal_path(const std::filesystem::path& path) = 0;  // file manager
};

// A notification the user can click: `launch` is handed to the system as the toast's launch
// argument; `activated` runs on the notification system's thread when the user clicks it.
struct Toast {
  std::string title;
  std::string body;
  std::string launch;
  std::function<void()> activated;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Result<> show(std::string_view title, std::string_view body) = 0;
  // Shown under the program's own identifier; a shell without clickable toasts shows a plain one.
  virtual Result<> show_toast(const Toast& toast) { return show(toast.title, toast.body); }
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;      // the confirming button
  std::string cancel_label;  // empty: one button only
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks until answered: true only for the confirming button. Never call it on the main
  // thread or a runtime worker; the blocking pool is the place.
  virtual bool ask(const MessageDialog& dialog) = 0;
};

class LinkScheme {
 public:
  virtual ~LinkScheme() = default;
  virtual Result<> register_all() = 0;  // registers the configured schemes with the system
  // Called on the main thread for every link opened while running or handed over by a
  // second start.
  virtual void on_open_url(std::function<void(const std::vector<url::Url>&)> listener) = 0;
  virtual std::optional<std::vector<url::Url>> current() const = 0;
};

struct Update {
  std::string version;
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file text
  std::optional<std::string> notes;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the feed offers nothing newer than the running version.
  virtual rt::Task<Result<std::optional<Update>>> check() = 0;
  // The package bytes, signature checked against the configured key.
  virtual rt::Task<Result<std::string>> download(const Update& update) = 0;
  // Checks the signature again, runs the installer in the configured mode and ends the
  // process; returns only with an error (or when the backend cannot end the process).
  virtual Result<> install(const Update& update, const std::string& bytes) = 0;
};

class UpdaterBuilder {
 public:
  virtual ~UpdaterBuilder() = default;
  // A header sent with the feed and the download. Fails on an invalid header.
  virtual Result<> header(std::string name, std::string value) = 0;
  // A credential header: sent only to https URLs of `origin`, never elsewhere.
  virtual Result<> credential_header(std::string name, std::string value, url::Origin origin) = 0;
  virtual Result<std::unique_ptr<Updater>> build() = 0;
};

class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  // From the context's "updater" settings; fails when they are missing or malformed.
  virtual Result<std::unique_ptr<UpdaterBuilder>> builder() = 0;
};

enum class PowerEvent : std::uint8_t { Suspend, Resume, Other };

class Power {
 public:
  virtual ~Power() = default;
  // Registers once; the callback runs on a thread of the system's (neither the main thread nor
  // a runtime worker), which the suspend waits for. An error carries the system's code.
  virtual std::expected<void, std::uint32_t> watch(std::function<void(PowerEvent)> callback) = 0;
};

class Paths {
 public:
  virtual ~Paths() = default;
  virtual Result<std::filesystem::path> app_local_data_dir() const = 0;  // logs, recordings
  virtual Result<std::filesystem::path> app_data_dir() const = 0;        // settings (roaming)
  virtual Result<std::filesystem::path> resource_dir() const = 0;
};

// ---------------------------------------------------------------------------------------------
// The running application.

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual const AppContext& context() const = 0;
  virtual const std::vector<std::string>& args() const = 0;  // program path first

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(WindowOptions options) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;  // null when none
  virtual std::vector<std::string> window_labels() const = 0;

  // The notification-area icons, by id; fails on a second icon of an id.
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) = 0;
  virtual std::shared_ptr<TrayIcon> tray_icon(std::string_view id) const = 0;  // null when none

  // Main-thread dispatch: runs `fn` there, not waited for.
  virtual Result<> run_on_main_thread(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Ends the loop: ExitRequested with the code, then Exit. Restart starts the program again.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // Permissions: merges a capability into the table; fails on an unknown permission or a
  // malformed pattern.
  virtual Result<> add_capability(const Capability& capability) = 0;
  virtual AclDecision acl_decide(std::string_view command, std::string_view window_label,
                                 const url::Url& page) const = 0;

  // Managed state, one value per type.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Facilities and services.
  virtual Opener& opener() = 0;
  virtual Notifications& notifications() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual LinkScheme& link_scheme() = 0;
  virtual UpdaterFacility& updater() = 0;
  virtual Power& power() = 0;
  virtual const Paths& paths() const = 0;
  virtual std::shared_ptr<platform::WebviewCookieStore> main_cookies() = 0;

  // Monitors and cursor.
  virtual Result<Position> cursor_position() const = 0;
  virtual Result<std::optional<Monitor>> monitor_from_point(Position p) const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
  virtual Result<std::vector<Monitor>> monitors() const = 0;

 protected:
  virtual bool manage_erased(std::type_index type, std::shared_ptr<void> value) = 0;
  virtual std::shared_ptr<void> state_erased(std::type_index type) const = 0;
};

// ---------------------------------------------------------------------------------------------
// Builder and run loop.

using SecondInstanceHandler =
    std::function<void(App, const std::vector<std::string>& args, const std::filesystem::path& cwd)>;
using SetupHandler = std::function<Result<>(App)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(App, const RunEvent&)>;
using QuitCommand = std::function<void(App)>;

// What the program registers, in its order; the backend reads it at build.
struct Builder {
  bool single_instance = false;
  SecondInstanceHandler on_second_instance;
  bool link_scheme = false;  // schemes from the context's "deep-link" settings
  bool opener = false;
  bool notifications = false;
  bool dialogs = false;
  bool updater = false;
  InvokeHandler invoke_handler;
  MenuEventHandler on_menu_event;  // every item click of every menu, once
  WindowEventHandler on_window_event;
  SetupHandler setup;
  // What the system's own quit asks for (a signal here, the session's end on Windows);
  // without one the shell exits with 0.
  QuitCommand on_quit_command;
};

struct BuildError {
  std::string text;
  // A second start that handed its arguments to the running instance: end with 0, no window.
  bool handed_over = false;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual App handle() = 0;
  // Runs the loop on the calling (main) thread until the exit; returns the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;
};

}  // namespace vornu::shell

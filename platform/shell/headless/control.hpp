#pragma once
// The headless shell's control surface: what a person or a test does to it in place of a
// screen. Every call is thread-safe; calls that touch windows run on the main thread and wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace vornu::shell::headless {

struct InvokeOutcome {
  bool answered = false;  // false: no reply within the wait
  bool resolved = false;  // true: a JSON value; false: a rejection text
  json::Value value;
  std::string rejection;
};

// The loopback page channel: its port, and the token that reads window state (never a page's).
struct PageChannelInfo {
  std::uint16_t port = 0;
  std::string control_token;
};

struct WindowState {
  std::string label;
  std::string url;
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Position> position;
  std::optional<InitScript> init_script;
  bool has_menu = false;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool shadow = true;
  bool content_protected = false;
  bool focused_at_creation = false;
  bool maximized = false;
  bool fullscreen = false;
  // The outer frame in physical pixels: the position, and the inner size plus the frame.
  Position outer_position;
  Size outer_size;
  std::vector<std::string> scripts;  // every script run in the page, in order
  std::vector<std::string> history;  // every address the window loaded, first page included
};

struct ShownDialog {
  MessageDialog dialog;
  bool answer = false;
};

struct Notice {
  std::string title;
  std::string body;
  std::string launch;       // a toast's launch argument; empty for a plain notification
  bool clickable = false;   // a toast with an activation handler
};

// A menu entry as it would be drawn; submenus carry their entries.
struct MenuEntryState {
  MenuItem::Kind kind = MenuItem::Kind::Action;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::vector<MenuEntryState> items;
};

struct TrayState {
  std::string id;
  std::string tooltip;
  Icon icon;
  bool menu_on_left_click = false;
  std::vector<MenuEntryState> menu;
};

struct InstalledUpdate {
  std::string version;
  std::filesystem::path installer;
  std::string install_mode;
};

class Control {
 public:
  virtual ~Control() = default;

  // Acts as the page that window `label` shows (at `page_url`, when given: the window is moved
  // there first, without handlers). Waits up to `wait` for the reply.
  virtual InvokeOutcome invoke(std::string_view label, std::string_view command, json::Value args,
                               std::optional<std::string> page_url = std::nullopt,
                               std::chrono::milliseconds wait = std::chrono::seconds(10)) = 0;
  // The same call with raw bytes in place of the JSON object.
  virtual InvokeOutcome invoke_bytes(std::string_view label, std::string_view command, std::string bytes,
                                     std::optional<std::string> page_url = std::nullopt,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10)) = 0;
  // The messages a page callback received, each {index, message}.
  virtual std::vector<json::Value> channel_messages(std::uint32_t id) = 0;
  virtual bool wait_channel_messages(std::uint32_t id, std::size_t count, std::chrono::milliseconds wait) = 0;

  // The page asks to navigate (a link or a script): through the window's navigation handler.
  // Returns whether the navigation went ahead.
  virtual Result<bool> page_navigate(std::string_view label, std::string_view url) = 0;
  // The page asks for a new window: through the new-window handler. Whether it was allowed.
  virtual Result<bool> page_new_window(std::string_view label, std::string_view url) = 0;
  // A page-load event as the webview would report it, without changing the address.
  virtual Result<> fire_page_load(std::string_view label, std::string_view url, PageLoad event) = 0;
  // A window event. For CloseRequested returns whether the handler prevented the close (the
  // window is destroyed otherwise); Focused also changes the window's focus.
  virtual Result<bool> fire_window_event(std::string_view label, WindowEvent::Kind kind, bool focused = true) = 0;
  virtual Result<> minimize(std::string_view label) = 0;
  // What the user does to a window's frame: the border the frame adds to the inner size, a move
  // and resize of the outer frame, full screen.
  virtual Result<> set_window_frame(std::string_view label, Size frame) = 0;
  virtual Result<> move_window(std::string_view label, Position outer, Size outer_size) = 0;
  virtual Result<> set_fullscreen(std::string_view label, bool on) = 0;

  // A link of the program's scheme opened while running.
  virtual void open_link(std::string_view url) = 0;
  // A second start's hand-over as the running instance receives it.
  virtual void second_start(std::vector<std::string> args, std::filesystem::path cwd) = 0;
  // The system's quit (what a signal does).
  virtual void quit_command() = 0;
  // A power notification, delivered on a thread of its own; returns when the callback did.
  virtual void fire_power(PowerEvent event) = 0;

  // The next dialogs' answers, in order; after them the default.
  virtual void script_dialog(bool answer) = 0;
  virtual std::vector<ShownDialog> shown_dialogs() = 0;
  virtual std::vector<Notice> notices() = 0;
  // The user clicks notice `index`: its handler runs on a thread of its own; returns once it ran.
  virtual Result<> click_notice(std::size_t index) = 0;
  virtual std::vector<std::string> opened() = 0;  // URLs and paths given to the opener
  virtual std::vector<std::string> registered_schemes() = 0;
  virtual std::vector<InstalledUpdate> installed() = 0;
  virtual bool restart_requested() = 0;
  virtual bool power_watched() = 0;

  // Faults: none clears.
  virtual void fail_opener(std::optional<std::string> error) = 0;
  virtual void fail_notifications(std::optional<std::string> error) = 0;
  virtual void fail_link_registration(std::optional<std::string> error) = 0;
  virtual void fail_window_creation(std::optional<std::string> error) = 0;

  // The tray icon and its menu; the window's menu bar.
  virtual std::optional<TrayState> tray_state(std::string_view id) = 0;
  virtual std::optional<std::vector<MenuEntryState>> window_menu(std::string_view label) = 0;
  // A click on an item of the tray's menu or of the window's menu bar, as the user makes it:
  // refused for an item that is not shown or is greyed out. Returns once the handler ran.
  virtual Result<> click_tray_item(std::string_view tray_id, std::string_view item_id) = 0;
  virtual Result<> click_window_menu_item(std::string_view label, std::string_view item_id) = 0;
  // A mouse event on the tray icon, through its icon handler.
  virtual Result<> fire_tray_event(std::string_view tray_id, TrayIconEvent event) = 0;

  virtual std::optional<WindowState> window_state(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual void set_monitors(std::vector<Monitor> monitors) = 0;  // the first is primary
  virtual void set_cursor(std::optional<Position> cursor) = 0;   // none: the query fails
  virtual platform::MemoryWebviewCookies& cookies() = 0;

  // Serves the asset table on 127.0.0.1 (an ephemeral port for 0) until the application ends.
  virtual Result<std::uint16_t> serve_assets_http(std::uint16_t port = 0) = 0;
  // Serves the page channel on 127.0.0.1 (an ephemeral port for 0) until the application ends,
  // so that a real browser can be the page of a window (page_channel.hpp).
  virtual Result<PageChannelInfo> serve_page_channel(std::uint16_t port = 0) = 0;
  // Waits until the loop turns (setup done) or it ended.
  virtual bool wait_running(std::chrono::milliseconds wait) = 0;
};

}  // namespace vornu::shell::headless

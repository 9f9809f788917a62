// The Win32 shell: one message loop on the main thread, native windows, the tray, balloons,
// task dialogs and the facilities, over the same interface as the headless one.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/log.hpp"
#include "core/runtime/thread.hpp"
#include "core/system/executable_path.hpp"
#include "core/system/windows/wide_text.hpp"
#include "platform/link_scheme_registration.hpp"
#include "platform/shell/dispatch.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/updater_facility.hpp"
#include "platform/shell/webview2/engine.hpp"
#include "platform/shell/win32/native.hpp"
#include "platform/shell/win32/win32_shell.hpp"
#include "platform/webview_cookies.hpp"
#include "platform/windows/known_folders.hpp"
#include "platform/windows/power.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/single_instance.hpp"

namespace vornu::shell::win32 {

namespace {

// Runs a program's windows, tray icons, balloons and page engine on one main thread, whose message
// loop also turns a queue of posted closures. build() makes the hidden windows, publishes the
// application through g_app for the window procedures, claims the single instance when asked,
// starts the engine and then calls setup; run() loops until a stop message and tears down in a
// fixed order. Window and tray changes asked from other threads reach the main thread through
// Loop, posted or waited for. Page messages go from the engine to Win32Window::on_page_message,
// through the permission check to the invoke handler, and return through Win32Reply or
// Win32Channel as posted JSON text.
constexpr std::string_view kTarget = "vornu::shell";
constexpr UINT kRunMessage = WM_APP + 1;
constexpr UINT kStopMessage = WM_APP + 2;
constexpr UINT kTrayMessage = tray_callback_message;
// The tray's message number is defined elsewhere; this keeps it apart from the two numbers above
// it.
static_assert(kTrayMessage == WM_APP + 3);
// WM_COMMAND carries a menu id in 16 bits, so both ranges must end by 0xFFFF. The bar's ids start
// 28672 above the tray menu's, which leaves them 32768 numbers.
constexpr UINT kTrayMenuFirstId = 0x1000;
constexpr UINT kBarMenuFirstId = 0x8000;
// A page's message larger than this is dropped: the bound of what a page may hand the program.
constexpr std::size_t kMaxPageMessage = 8u * 1024 * 1024;
constexpr wchar_t kLoopClass[] = L"VornuLoop";
constexpr wchar_t kTrayClass[] = L"VornuTray";
constexpr wchar_t kWindowClass[] = L"VornuWindow";

using system::narrow;
using system::widen;

class Win32App;
// Null while init_windows makes the hidden windows, so their creation messages take the default
// handling. build() sets it and ~Win32Application clears it, after which another application can
// be built.
Win32App* g_app = nullptr;  // the one application of the process, for the window procedures

// The main thread's queue, turned by the message loop: a post wakes it with one message while
// the queue is not empty, so a burst of posts cannot fill the thread's message queue.
class Loop {
 public:
  // Makes the calling thread the main one, so it must be the thread that will run the message
  // loop. main_id_ is read without the lock in on_main(), so this has to happen before other
  // threads use the loop.
  void set_main(HWND target) {
    main_id_ = GetCurrentThreadId();
    std::lock_guard lock(m_);
    target_ = target;
  }
  bool on_main() const { return GetCurrentThreadId() == main_id_; }
  // True means queued, not run: end() may still drop the task. Three posts before the next drain()
  // send one kRunMessage. If PostMessageW fails, signalled_ stays false and the next post tries
  // again.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(m_);
    if (ended_ || !target_) return false;
    q_.push_back(std::move(fn));
    if (!signalled_) signalled_ = PostMessageW(target_, kRunMessage, 0, 0) != 0;
    return true;
  }
  // Runs what is queued now (a task posted meanwhile waits for the next message).
  void drain() {
    // The batch is taken under the lock and run without it, because a task may call post(), which
    // takes the same mutex. signalled_ is cleared in the same step, so a task posted during the
    // batch sends a new message.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(m_);
      now.swap(q_);
      signalled_ = false;
    }
    for (auto& fn : now) {
      // An exception must not leave through the window procedure that called drain(), nor cost the
      // tasks queued behind it their turn.
      try {
        fn();
      } catch (const std::exception& e) {
        log::error(kTarget, "a main-thread task failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "a main-thread task failed");
      }
    }
  }
  // From here post() answers false. The dropped tasks are destroyed after the lock is released,
  // since what they captured may post again from a destructor and would otherwise wait for a mutex
  // its own thread holds. A second call finds an empty queue.
  void end() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(m_);
      ended_ = true;
      dropped.swap(q_);
    }
  }

  // Runs `f` on the main thread and waits for its result.
  template <class F>
  auto call(F f) -> Result<decltype(f())> {
    return call_on_main(*this, std::move(f));
  }

 private:
  std::mutex m_;
  std::deque<std::function<void()>> q_;
  HWND target_ = nullptr;
  DWORD main_id_ = 0;
  bool signalled_ = false;
  bool ended_ = false;
};

// 96 DPI is scale 1, so 144 gives 1.5. Without a window the system's DPI counts, and a DPI of 0,
// the answer for an invalid handle, gives 1.0 rather than a zero factor.
double scale_of(HWND hwnd) {
  UINT dpi = hwnd ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  return dpi ? dpi / 96.0 : 1.0;
}

// Areas are in physical pixels, turned from edges into position and size: left 1920 and right 4480
// become x 1920 and width 2560. A handle that is no longer valid, as after a monitor was
// unplugged, yields a default Monitor.
Monitor monitor_of(HMONITOR handle) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  Monitor m;
  if (!GetMonitorInfoW(handle, &info)) return m;
  m.name = narrow(info.szDevice);
  auto rect = [](const RECT& r) {
    return Rect{{double(r.left), double(r.top)}, {double(r.right - r.left), double(r.bottom - r.top)}};
  };
  m.area = rect(info.rcMonitor);
  m.work_area = rect(info.rcWork);
  // The monitor's own scale: that of a point on it, through a window-less query.
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // Looked up once per process and kept, with the DLL left loaded for it. Where the DLL or the
  // function is absent the pointer is null and the system's DPI stands in below.
  static auto fn = [] {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    return shcore ? reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 96, y = 96;
  if (fn && SUCCEEDED(fn(handle, 0, &x, &y)) && x) m.scale_factor = x / 96.0;
  else m.scale_factor = GetDpiForSystem() / 96.0;
  return m;
}

// The notification area's icon size at the system's scale.
std::uint32_t tray_icon_side() {
  int side = GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForSystem());
  return side > 0 ? std::uint32_t(side) : 16;
}

class Win32Window;

// One stream of messages to a page callback. The window is held weakly, so a handler that keeps a
// channel does not keep a closed window alive; sending then gives an error.
class Win32Channel final : public Channel {
 public:
  Win32Channel(std::weak_ptr<Win32Window> window, std::uint32_t id) : window_(std::move(window)), id_(id) {}
  std::uint32_t id() const override { return id_; }
  Result<> send(json::Value message) override;

 private:
  std::weak_ptr<Win32Window> window_;
  std::uint32_t id_;
  std::atomic<std::uint64_t> index_{0};
};

// Gives a page's call its single answer. Whichever of resolve, reject and the destructor comes
// first sets done_, and the others do nothing; the atomic makes this hold across threads too.
class Win32Reply final : public Reply {
 public:
  Win32Reply(std::weak_ptr<Win32Window> window, json::Value id, std::string command)
      : window_(std::move(window)), id_(std::move(id)), command_(std::move(command)) {}
  ~Win32Reply() override {
    // A reply dropped unanswered still answers, as an unknown command, so the page's call does not
    // wait forever. on_page_message relies on this when no handler takes the command.
    if (!done_) reject(not_found_text(command_));
  }
  void resolve(json::Value value) override { answer("ok", std::move(value)); }
  void reject(std::string text) override { answer("err", json::Value(std::move(text))); }

 private:
  void answer(const char* key, json::Value value);
  std::weak_ptr<Win32Window> window_;
  json::Value id_;
  std::string command_;
  std::atomic<bool> done_{false};
};

// The overridden methods may be called from any thread: setters go through request() and getters
// through query(), which run their lambda on the main thread. The members further down, apart from
// destroyed_, belong to that thread.
class Win32Window final : public Window, public std::enable_shared_from_this<Win32Window> {
 public:
  Win32Window(std::weak_ptr<Win32App> app, WindowOptions options) : app_(std::move(app)), opts_(std::move(options)) {}
  const std::string& label() const override { return opts_.label; }
  App app() const override;

  Result<> navigate(const url::Url& to) override {
    return request([to](Win32Window& w) {
      // A refusal by the filter leaves both page and url_ as they were. Without a host the address
      // is still recorded, and attach_webview opens the window at it, so a navigation asked while
      // the engine starts is not lost.
      if (w.opts_.on_navigation && !w.opts_.on_navigation(to)) return;
      w.url_ = to;
      if (w.host_) (void)w.host_->navigate(to);
    });
  }
  Result<> reload() override {
    return request([](Win32Window& w) {
      if (w.host_) (void)w.host_->reload();
    });
  }
  Result<> show() override {
    return request([](Win32Window& w) {
      // SW_SHOW leaves a minimized window minimized, so that case needs SW_RESTORE to bring it
      // onto the screen.
      ShowWindow(w.hwnd_, IsIconic(w.hwnd_) ? SW_RESTORE : SW_SHOW);
    });
  }
  Result<> hide() override {
    return request([](Win32Window& w) { ShowWindow(w.hwnd_, SW_HIDE); });
  }
  Result<> unminimize() override {
    return request([](Win32Window& w) {
      if (IsIconic(w.hwnd_)) ShowWindow(w.hwnd_, SW_RESTORE);
    });
  }
  Result<> set_focus() override {
    return request([](Win32Window& w) {
      // A hidden window is left alone, so the keyboard does not go to something the user cannot
      // see.
      if (!IsWindowVisible(w.hwnd_)) return;
      SetForegroundWindow(w.hwnd_);
      SetFocus(w.hwnd_);
      if (w.host_) (void)w.host_->focus();
    });
  }
  // Logical units times the scale of the window's present monitor: 800 by 600 at 1.5 becomes a
  // client area of 1200 by 900 pixels. set_inner_size_physical takes pixels and skips this step.
  Result<> set_size(Size logical) override {
    return request([logical](Win32Window& w) {
      double s = scale_of(w.hwnd_);
      w.set_inner_physical(Size{logical.width * s, logical.height * s});
    });
  }
  Result<> set_position(Position logical) override {
    return request([logical](Win32Window& w) {
      double s = scale_of(w.hwnd_);
      SetWindowPos(w.hwnd_, nullptr, int(logical.x * s), int(logical.y * s), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
  }
  Result<> set_menu(std::shared_ptr<Menu> menu) override {
    return request([menu](Win32Window& w) {
      w.opts_.menu = menu;
      w.rebuild_menu_bar();
    });
  }
  Result<> close() override {
    // Goes the way of the user's close button, so the CloseRequested event can still prevent it.
    // Posting lets that event run from the message loop instead of inside this task.
    return request([](Win32Window& w) { PostMessageW(w.hwnd_, WM_CLOSE, 0, 0); });
  }
  Result<> destroy() override {
    // Skips CloseRequested and so cannot be prevented; the rest happens in Win32App::destroyed
    // when WM_DESTROY arrives.
    return request([](Win32Window& w) { DestroyWindow(w.hwnd_); });
  }

  Result<url::Url> url() const override {
    // The engine's own address comes first. url_ answers while there is no host yet, or when the
    // host cannot tell.
    return query([](const Win32Window& w) -> Result<url::Url> {
      if (w.host_)
        if (auto u = w.host_->url()) return *u;
      if (!w.url_) return std::unexpected(std::string("the window has no page yet"));
      return *w.url_;
    });
  }
  Result<bool> is_visible() const override {
    return query([](const Win32Window& w) -> Result<bool> { return IsWindowVisible(w.hwnd_) != 0; });
  }
  Result<bool> is_minimized() const override {
    return query([](const Win32Window& w) -> Result<bool> { return IsIconic(w.hwnd_) != 0; });
  }
  Result<bool> is_focused() const override {
    return query([](const Win32Window& w) -> Result<bool> { return GetForegroundWindow() == w.hwnd_; });
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    return query([](const Win32Window& w) -> Result<std::optional<Monitor>> {
      // A window that lies outside all monitors gives an empty optional, which is not an error.
      HMONITOR m = MonitorFromWindow(w.hwnd_, MONITOR_DEFAULTTONULL);
      if (!m) return std::optional<Monitor>();
      return std::optional<Monitor>(monitor_of(m));
    });
  }
  Result<Size> inner_size() const override {
    return query([](const Win32Window& w) -> Result<Size> {
      RECT r{};
      if (!GetClientRect(w.hwnd_, &r)) return std::unexpected(error_text(GetLastError()));
      return Size{double(r.right - r.left), double(r.bottom - r.top)};
    });
  }
  Result<double> scale_factor() const override {
    return query([](const Win32Window& w) -> Result<double> { return scale_of(w.hwnd_); });
  }
  Result<Position> outer_position() const override {
    return query([](const Win32Window& w) -> Result<Position> {
      RECT r{};
      if (!GetWindowRect(w.hwnd_, &r)) return std::unexpected(error_text(GetLastError()));
      return Position{double(r.left), double(r.top)};
    });
  }
  Result<Size> outer_size() const override {
    return query([](const Win32Window& w) -> Result<Size> {
      RECT r{};
      if (!GetWindowRect(w.hwnd_, &r)) return std::unexpected(error_text(GetLastError()));
      return Size{double(r.right - r.left), double(r.bottom - r.top)};
    });
  }
  Result<bool> is_maximized() const override {
    return query([](const Win32Window& w) -> Result<bool> { return IsZoomed(w.hwnd_) != 0; });
  }
  Result<bool> is_fullscreen() const override {
    // Nothing in this class makes a window full screen, so the answer is constant. It still passes
    // through query() so that a destroyed window gives an error, as with the other getters.
    return query([](const Win32Window&) -> Result<bool> { return false; });
  }
  Result<> maximize() override {
    return request([](Win32Window& w) { ShowWindow(w.hwnd_, SW_MAXIMIZE); });
  }
  Result<> unmaximize() override {
    return request([](Win32Window& w) {
      if (IsZoomed(w.hwnd_)) ShowWindow(w.hwnd_, SW_RESTORE);
    });
  }
  Result<> set_outer_position(Position p) override {
    return request([p](Win32Window& w) {
      // Physical pixels, taken as they are, unlike set_position, which multiplies by the scale.
      SetWindowPos(w.hwnd_, nullptr, int(p.x), int(p.y), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
  }
  Result<> set_inner_size_physical(Size s) override {
    return request([s](Win32Window& w) { w.set_inner_physical(s); });
  }
  Result<> eval(std::string script) override {
    return request([script = std::move(script)](Win32Window& w) {
      if (w.host_) (void)w.host_->eval(script);
    });
  }

  // Main thread only from here.
  DWORD style() const {
    // Starts from the full frame and takes away what the options forbid; a WS_POPUP window has
    // none of these bits, so the masks change nothing there. A window that cannot be resized loses
    // its maximize box as well. WS_CLIPCHILDREN keeps the window's own painting off the engine's
    // child windows. The same value goes to the frame calculations, which would give wrong sizes
    // if it differed from the created style.
    DWORD s = opts_.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
    if (!opts_.resizable) s &= ~DWORD(WS_THICKFRAME);
    if (!opts_.minimizable) s &= ~DWORD(WS_MINIMIZEBOX);
    if (!opts_.maximizable || !opts_.resizable) s &= ~DWORD(WS_MAXIMIZEBOX);
    return s | WS_CLIPCHILDREN;
  }
  DWORD ex_style() const {
    DWORD s = 0;
    if (opts_.always_on_top) s |= WS_EX_TOPMOST;
    if (opts_.skip_taskbar) s |= WS_EX_TOOLWINDOW;
    return s;
  }
  // SetWindowPos wants the outer size, so the client rectangle is first grown by frame, title and
  // menu bar. If the system answers {-8, -31, 808, 608} for a client of 800 by 600, the window
  // becomes 816 by 639.
  void set_inner_physical(Size s) {
    RECT r{0, 0, LONG(s.width), LONG(s.height)};
    AdjustWindowRectExForDpi(&r, style(), GetMenu(hwnd_) != nullptr, ex_style(), GetDpiForWindow(hwnd_));
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void rebuild_menu_bar();
  void refresh_menu_bar();
  // Does nothing until the engine has delivered a host. attach_webview calls it at that moment,
  // which makes up for sizes that changed earlier.
  void fit_webview() {
    if (!host_) return;
    RECT r{};
    GetClientRect(hwnd_, &r);
    (void)host_->set_bounds(PixelRect{0, 0, r.right - r.left, r.bottom - r.top});
  }
  void on_page_message(const url::Url& source, std::string text);
  void post_to_page(const std::string& json_text) {
    if (host_) (void)host_->post_message(json_text);
  }

  std::weak_ptr<Win32App> app_;
  WindowOptions opts_;
  HWND hwnd_ = nullptr;
  // The address last asked for or allowed, later the one the page reports on loading. It is also
  // the first address for a host that is created after a navigation.
  std::optional<url::Url> url_;
  // Null before the engine has answered and again after the window is destroyed, so each use tests
  // it.
  std::unique_ptr<WebviewHost> host_;
  // The bar's menu handle with the items behind its command ids. The window owns the handle and
  // has to detach it before destroying it.
  BuiltMenu bar_;
  // Atomic because request(), query() and Win32Channel::send test it on the caller's thread.
  std::atomic<bool> destroyed_{false};

 private:
  Result<> request(std::function<void(Win32Window&)> f);
  template <class F>
  auto query(F f) const -> decltype(f(*this));
};

// One icon in the notification area. The setters post their change to the main thread, which alone
// touches opts, hicon and the shell's copy once the icon is registered. The destructor frees the
// image but does not take the icon off the screen; remove() or clean_up_before_exit does that.
struct Win32Tray final : TrayIcon {
  Win32Tray(std::weak_ptr<Win32App> app, TrayIconOptions o, UINT uid) : app(std::move(app)), opts(std::move(o)), uid(uid) {}
  ~Win32Tray() override {
    if (hicon) DestroyIcon(hicon);
  }
  const std::string& id() const override { return opts.id; }
  Result<> set_icon(Icon icon) override;
  Result<> set_tooltip(std::string tooltip) override;
  Result<> set_menu(std::shared_ptr<Menu> menu) override;

  // Main thread only.
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = uid;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = hicon;
    // szTip holds 128 wide characters. At most 127 are copied into the zeroed structure, which
    // leaves a terminator.
    auto tip = cut_wide(opts.tooltip, 127);
    std::copy(tip.begin(), tip.end(), nid.szTip);
    return nid;
  }
  bool add() {
    auto nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      // Still there from before (Explorer kept it): take it over.
      shown = Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
      if (!shown) return false;
    }
    shown = true;
    // The version belongs to the icon just added and is lost with it, so it is asked for on each
    // add. The result decides how tray_message unpacks its two parameters; a wrong flag would mix
    // up the event and the icon's number.
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4 = Shell_NotifyIconW(NIM_SETVERSION, &nid) != 0;
    return true;
  }
  void remove() {
    if (!shown) return;
    auto nid = data(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    shown = false;
  }

  std::weak_ptr<Win32App> app;
  TrayIconOptions opts;  // main thread
  UINT uid;
  HWND hwnd = nullptr;
  HICON hicon = nullptr;
  std::atomic<bool> shown{false};
  bool version4 = false;
};

// The main webview's cookies as the program holds them from its start: the page engine's store
// once the engine runs, the process's own list before and without one.
class MainCookies final : public platform::WebviewCookieStore, public pairing::WebviewCookieWriter {
 public:
  // Later reads and writes go to the engine's store, while callers keep the same MainCookies
  // object they received at the start.
  void use_engine(std::shared_ptr<platform::WebviewCookieStore> store) {
    std::lock_guard lock(m_);
    engine_ = std::move(store);
  }
  std::optional<std::vector<api::WebviewCookie>> cookies_for(const std::string& url) override {
    return current()->cookies_for(url);
  }
  bool has_main_window() override {
    auto w = writer();
    return w && w->has_main_window();
  }
  bool post_cookie(pairing::StoredCookie cookie) override {
    auto w = writer();
    return w && w->post_cookie(std::move(cookie));
  }

 private:
  // Returns a shared pointer copied under the lock, so the store's own call runs unlocked and the
  // store survives a change of engine_ meanwhile.
  std::shared_ptr<platform::WebviewCookieStore> current() {
    std::lock_guard lock(m_);
    if (engine_) return engine_;
    return own_;
  }
  // A store that cannot write gives null here, and then has_main_window and post_cookie answer
  // false.
  std::shared_ptr<pairing::WebviewCookieWriter> writer() {
    return std::dynamic_pointer_cast<pairing::WebviewCookieWriter>(current());
  }
  std::mutex m_;
  std::shared_ptr<platform::WebviewCookieStore> engine_;
  std::shared_ptr<platform::MemoryWebviewCookies> own_ = std::make_shared<platform::MemoryWebviewCookies>();
};

// The application itself: it owns the loop, the tables of windows and trays, and the facilities
// handed out through AppHandle. The nested facilities keep a plain reference to it and so must not
// outlive it. It has to live in a shared_ptr, because posted tasks and callbacks take weak
// pointers to it.
class Win32App final : public AppHandle, public std::enable_shared_from_this<Win32App> {
 public:
  Win32App(Builder b, AppContext ctx, Options o)
      : builder_(std::move(b)), ctx_(std::move(ctx)), opts_(std::move(o)), notices_(*this), dialogs_(*this),
        links_(*this), paths_(*this) {
    schemes_ = deep_link_schemes(ctx_.plugins);
    // The system gives this name the same number in every process, and Explorer broadcasts it
    // after making a new taskbar. Registration can fail with 0, which is why tray_proc also tests
    // for that.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  }

  Result<> init_windows() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    // One structure serves three registrations: RegisterClassExW copies it, so the later changes
    // for cursor, brush and icons apply to the page windows alone.
    wc.cbSize = sizeof wc;
    wc.hInstance = inst;
    wc.lpfnWndProc = loop_proc;
    wc.lpszClassName = kLoopClass;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = tray_proc;
    wc.lpszClassName = kTrayClass;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = kWindowClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour stands in for a brush handle as its index plus one; that is the form Windows
    // expects in a window class.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    if (ctx_.default_window_icon) {
      if (auto icon = icon_from_rgba(*ctx_.default_window_icon)) {
        window_icon_ = *icon;
        wc.hIcon = window_icon_;
      } else {
        log::warn(kTarget, "the windows' icon cannot be made (the program's own stands in): {}", icon.error());
      }
    }
    if (!wc.hIcon) wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(32512));
    // The title bar's small icon from the resource's own small image, where there is one, not
    // the large one scaled down.
    wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(32512), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    RegisterClassExW(&wc);
    loop_hwnd_ = CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
    if (!loop_hwnd_) return std::unexpected("cannot make the message window: " + error_text(GetLastError()));
    // A hidden top-level window: the tray's messages, its menu's owner, and the broadcasts a
    // message-only window never gets (TaskbarCreated, the session's end).
    tray_hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"Vornu", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst,
                                 nullptr);
    if (!tray_hwnd_) return std::unexpected("cannot make the tray's window: " + error_text(GetLastError()));
    // Comes last, when both windows exist: from here post() accepts tasks, and the current thread
    // is the main one.
    loop_.set_main(loop_hwnd_);
    return {};
  }

  void init_updater() {
    UpdaterParts parts =
        updater_parts(ctx_, opts_.feed_transport, opts_.download_transport, opts_.runtime, paths_);
    // Needs the shared pointer that owns this object, so this cannot be done in the constructor.
    std::weak_ptr<Win32App> weak = weak_from_this();
    std::string passive = opts_.passive_installer_arguments;
    // Starts the installer first: if that fails, the error goes back and the program keeps
    // running. Once it runs, ExitProcess ends the process without the teardown of run(), so the
    // tray icons are removed and the log is flushed by hand before it.
    parts.start_installer = [weak, passive](const std::filesystem::path& installer, const std::string& mode) -> Result<> {
      std::wstring arguments = mode == "passive" ? widen(passive) : std::wstring();
      if (auto started = shell_open(installer.wstring(), arguments, "the installer"); !started) return started;
      log::info(kTarget, "the installer runs; the program ends");
      if (auto a = weak.lock()) a->clean_up_before_exit();
      log::flush();
      ExitProcess(0);
    };
    updater_ = make_updater_facility(std::move(parts));
  }

  // ---- AppHandle
  const AppContext& context() const override { return ctx_; }
  const std::vector<std::string>& args() const override { return opts_.args; }

  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override {
    // Two results are nested here. The outer one fails when the loop could not run the task, the
    // inner one carries the error of create_now. Capturing the options by reference is sound
    // because call() waits for the task.
    auto r = loop_.call([&]() -> Result<std::shared_ptr<Window>> { return create_now(std::move(options)); });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  std::shared_ptr<Window> window(std::string_view label) const override { return find(label); }
  std::vector<std::string> window_labels() const override { return windows_.labels(); }
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) override {
    auto r = loop_.call([&]() -> Result<std::shared_ptr<TrayIcon>> { return create_tray_now(std::move(options)); });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  std::shared_ptr<TrayIcon> tray_icon(std::string_view id) const override { return find_tray(id); }
  Result<> run_on_main_thread(std::function<void()> fn) override {
    if (!loop_.post(std::move(fn))) return std::unexpected(std::string("the application has ended"));
    return {};
  }
  bool on_main_thread() const override { return loop_.on_main(); }
  void exit(int code) override {
    std::weak_ptr<Win32App> weak = weak_from_this();
    // Posted even from the main thread, so the ExitRequested handler runs from the loop and not
    // inside the code that asked.
    loop_.post([weak, code] {
      if (auto a = weak.lock()) a->exit_request(code, false);
    });
  }
  void restart() override {
    // Set before the request is posted. If another exit is already under way, exit_request returns
    // early, but run() still sees the flag and starts the program again.
    restart_ = true;
    std::weak_ptr<Win32App> weak = weak_from_this();
    loop_.post([weak] {
      if (auto a = weak.lock()) a->exit_request(0, true);
    });
  }
  // A capability may be added while other threads decide on page calls, so this and acl_decide
  // share one lock.
  Result<> add_capability(const Capability& capability) override {
    std::lock_guard lock(acl_m_);
    return ctx_.acl.add_capability(capability);
  }
  AclDecision acl_decide(std::string_view command, std::string_view label, const url::Url& page) const override {
    std::lock_guard lock(acl_m_);
    return ctx_.acl.decide(command, label, page, on_local_origin(page));
  }
  Opener& opener() override { return opener_; }
  Notifications& notifications() override { return notices_; }
  Dialogs& dialogs() override { return dialogs_; }
  LinkScheme& link_scheme() override { return links_; }
  UpdaterFacility& updater() override { return *updater_; }
  Power& power() override { return power_; }
  const Paths& paths() const override { return paths_; }
  std::shared_ptr<platform::WebviewCookieStore> main_cookies() override { return cookies_; }

  Result<Position> cursor_position() const override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::unexpected("the cursor position is not available: " + error_text(GetLastError()));
    return Position{double(p.x), double(p.y)};
  }
  Result<std::optional<Monitor>> monitor_from_point(Position p) const override {
    HMONITOR m = MonitorFromPoint(POINT{LONG(p.x), LONG(p.y)}, MONITOR_DEFAULTTONULL);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  }
  Result<std::optional<Monitor>> primary_monitor() const override {
    // The primary monitor's top left corner is the origin of the desktop, so this point lies on
    // it.
    HMONITOR m = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  }
  Result<std::vector<Monitor>> monitors() const override {
    std::vector<Monitor> out;
    // A callback passed to Windows cannot capture, so the vector travels as the LPARAM. Returning
    // TRUE asks for the next monitor.
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<Monitor>*>(data)->push_back(monitor_of(m));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
  }

  // ---- The loop
  int run(const RunEventHandler& on_run_event) {
    on_run_ = on_run_event;
    run_event(RunEvent(RunEvent::Kind::Ready));
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Hand-overs stop first, so no new one arrives during teardown. The Exit event still finds the
    // windows in place, and only then does the loop begin to refuse tasks.
    if (single_) single_->stop_listening();
    run_event(RunEvent(RunEvent::Kind::Exit));
    loop_.end();
    // Out of the table first: no window event follows the Exit event.
    auto left = windows_.take_all();
    for (auto& w : left) {
      // The mark comes first, so calls from other threads fail from now on. The host is closed
      // while its window still exists. As the window has left the table, the WM_DESTROY of
      // DestroyWindow takes the default handling and does not reach destroyed().
      w->destroyed_ = true;
      if (w->host_) w->host_->close();
      w->host_.reset();
      DestroyWindow(w->hwnd_);
      if (w->bar_.menu) DestroyMenu(w->bar_.menu);
    }
    // After the loop over the windows, because COM may leave the thread here and the hosts have to
    // be closed by then.
    drop_engine();
    clean_up_before_exit();
    // Given up before the restart, so the new process can become the single instance instead of
    // handing its arguments to this ending one.
    single_.reset();
    if (restart_) start_again();
    return exit_code_;
  }

  // What must not outlive the process: the tray icons (a dead one stays in the area until the
  // mouse passes over it).
  void clean_up_before_exit() {
    // The list is copied so that the lock is not held across calls into the shell. The shared
    // pointers keep the trays alive meanwhile.
    std::vector<std::shared_ptr<Win32Tray>> trays;
    {
      std::lock_guard lock(trays_m_);
      for (auto& [k, t] : trays_) trays.push_back(t);
    }
    for (auto& t : trays) {
      if (loop_.on_main()) {
        t->remove();
        continue;
      }
      // Off the main thread (the installer's exit): the icon's number only, nothing the main
      // thread may be changing.
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = t->hwnd;
      nid.uID = t->uid;
      Shell_NotifyIconW(NIM_DELETE, &nid);
    }
  }

  void start_again() {
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    // Without a separate program name it takes the program from that line, and so the new process
    // has the same arguments as this one.
    std::wstring command = GetCommandLineW();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else {
      log::warn(kTarget, "cannot start the program again: {}", error_text(GetLastError()));
    }
  }

  void receive_hand_over(platform::HandOver h, std::shared_ptr<platform::windows::HandOverReceipt> receipt) {
    std::weak_ptr<Win32App> weak = weak_from_this();
    // The receipt is marked taken on the main thread, once the application is known to be alive;
    // if the task is dropped, it is released unmarked. A link among the arguments is delivered
    // before on_second_instance hears of the start.
    loop_.post([weak, h = std::move(h), receipt = std::move(receipt)] {
      auto a = weak.lock();
      if (!a) return;
      if (receipt) receipt->taken();
      if (auto u = link_argument(h.args, a->schemes_)) a->deliver_links({*u});
      if (a->builder_.on_second_instance) a->builder_.on_second_instance(a, h.args, h.cwd);
    });
  }

  void open_link(const url::Url& u) {
    std::weak_ptr<Win32App> weak = weak_from_this();
    // build() calls this before setup. Posting holds the link back until the loop turns, by which
    // time setup has had its chance to register a listener.
    loop_.post([weak, u] {
      if (auto a = weak.lock()) a->deliver_links({u});
    });
  }

  std::filesystem::path cwd() const {
    if (!opts_.cwd.empty()) return opts_.cwd;
    std::error_code ec;
    return std::filesystem::current_path(ec);
  }

  // The loop's and the tray's windows, on the thread that made them.
  void destroy_own_windows() {
    if (!loop_.on_main()) return;
    if (tray_hwnd_) DestroyWindow(tray_hwnd_);
    if (loop_hwnd_) DestroyWindow(loop_hwnd_);
    tray_hwnd_ = loop_hwnd_ = nullptr;
  }

  bool tray_shown(std::string_view id) const {
    auto t = find_tray(id);
    return t && t->shown;
  }
  std::size_t notices_shown() const { return webview_notices_; }

  Loop loop_;
  Builder builder_;
  std::unique_ptr<platform::windows::SingleInstance> single_;
  std::vector<std::string> schemes_;
  HWND tray_hwnd_ = nullptr;

 private:
  friend class Win32Window;
  friend struct Win32Tray;

  static LRESULT CALLBACK loop_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRunMessage && g_app) {
      g_app->loop_.drain();
      return 0;
    }
    if (msg == kStopMessage) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  static LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // No application is published while this window is being created or after the application is
    // gone.
    if (!g_app) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == kTrayMessage) {
      g_app->tray_message(wp, lp);
      return 0;
    }
    // A zero high word marks a menu's command. The ids belong to the popup shown last.
    if (msg == WM_COMMAND && HIWORD(wp) == 0) {
      g_app->menu_command(LOWORD(wp), g_app->popup_items_);
      return 0;
    }
    if (msg == g_app->taskbar_created_ && msg != 0) {
      g_app->readd_trays();
      return 0;
    }
    if (msg == WM_QUERYENDSESSION) return TRUE;
    if (msg == WM_ENDSESSION) {
      // A false wParam means the session goes on after all, because something refused its end.
      if (wp) g_app->quit_command();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Looked up by hwnd_, which is set when CreateWindowExW returns, so the messages sent during
    // creation take the default handling. So do those of a window that has left the table. The
    // shared pointer keeps the window alive through a handler that destroys it.
    auto w = g_app ? g_app->find_by_hwnd(hwnd) : nullptr;
    if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
    auto& app = *g_app;
    switch (msg) {
      case WM_CLOSE: {
        // The handler answers through a pointer to this local, so it has to decide before it
        // returns.
        bool prevented = false;
        app.window_event(*w, WindowEvent(WindowEvent::Kind::CloseRequested, false, &prevented));
        if (!prevented) DestroyWindow(hwnd);
        return 0;
      }
      case WM_DESTROY:
        app.destroyed(w);
        return 0;
      // Goes on to DefWindowProcW, which gives an activated window the keyboard focus. That leads
      // to WM_SETFOCUS below and so on to the page.
      case WM_ACTIVATE:
        app.window_event(*w, WindowEvent(WindowEvent::Kind::Focused, LOWORD(wp) != WA_INACTIVE));
        break;
      case WM_SIZE:
        w->fit_webview();
        app.window_event(*w, WindowEvent(WindowEvent::Kind::Resized));
        break;
      case WM_MOVE:
        if (w->host_) (void)w->host_->parent_moved();
        app.window_event(*w, WindowEvent(WindowEvent::Kind::Moved));
        break;
      case WM_WINDOWPOSCHANGED: {
        // Every way a window is shown or hidden passes here (WM_SHOWWINDOW misses some).
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lp);
        if (w->host_ && (pos->flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)))
          (void)w->host_->set_visible((pos->flags & SWP_SHOWWINDOW) != 0);
        // The default handling must follow: it is what sends WM_SIZE and WM_MOVE, and without them
        // the page would neither be resized nor told of moves.
        break;
      }
      case WM_SETFOCUS:
        // The keyboard belongs to the page, also after the user switched back to the window.
        if (w->host_) (void)w->host_->focus();
        break;
      case WM_DPICHANGED: {
        auto* r = reinterpret_cast<RECT*>(lp);
        // lParam points to the rectangle Windows proposes for the new scale; taking it keeps the
        // window at about the same visible size on the new monitor.
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        w->fit_webview();  // also when the size in pixels stayed
        app.window_event(*w, WindowEvent(WindowEvent::Kind::ScaleChanged));
        return 0;
      }
      case WM_INITMENU:
        // The bar's entries are live: their texts and states are read again as it opens (the
        // system holds the menu now, so it is changed in place, never replaced).
        if (reinterpret_cast<HMENU>(wp) == w->bar_.menu) w->refresh_menu_bar();
        break;
      case WM_COMMAND:
        // Both tests together pick menu commands: a control would pass its handle in lParam, an
        // accelerator a high word of 1.
        if (HIWORD(wp) == 0 && lp == 0) {
          app.menu_command(LOWORD(wp), w->bar_.items);
          return 0;
        }
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void tray_message(WPARAM wp, LPARAM lp) {
    std::shared_ptr<Win32Tray> tray;
    {
      // Version 4 puts the icon's number in the high word of lParam and the event in the low word;
      // older icons send the number in wParam and the event as all of lParam. The tray is copied
      // out of the lock because its handler may ask for tray icons and take the same mutex.
      std::lock_guard lock(trays_m_);
      for (auto& [k, t] : trays_)
        if (t->uid == (t->version4 ? HIWORD(lp) : UINT(wp))) tray = t;
    }
    if (!tray) return;
    UINT event = tray->version4 ? LOWORD(lp) : UINT(lp);
    auto tell = [&](TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
      if (tray->opts.on_icon_event) tray->opts.on_icon_event(TrayIconEvent{kind, button, state});
    };
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::ButtonState;
    switch (event) {
      case WM_LBUTTONDOWN: tell(K::Click, B::Left, S::Down); break;
      case WM_LBUTTONUP:
        tell(K::Click, B::Left, S::Up);
        if (tray->opts.menu_on_left_click) show_tray_menu(*tray);
        break;
      case WM_LBUTTONDBLCLK: tell(K::DoubleClick, B::Left, S::Up); break;
      case WM_RBUTTONDOWN: tell(K::Click, B::Right, S::Down); break;
      case WM_RBUTTONUP:
        tell(K::Click, B::Right, S::Up);
        // A version 4 icon gets WM_CONTEXTMENU as well for a right click, and the menu opens
        // there. Opening it here too would show it twice.
        if (!tray->version4) show_tray_menu(*tray);
        break;
      case WM_MBUTTONUP: tell(K::Click, B::Middle, S::Up); break;
      case WM_MOUSEMOVE: tell(K::Move, B::Left, S::Up); break;
      case NIN_POPUPOPEN: tell(K::Enter, B::Left, S::Up); break;
      case NIN_POPUPCLOSE: tell(K::Leave, B::Left, S::Up); break;
      case WM_CONTEXTMENU:
        // Version 4 gives the anchor (the icon's place when the keyboard asked).
        if (tray->version4) show_tray_menu(*tray, POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)});
        else show_tray_menu(*tray);
        break;
      case NIN_KEYSELECT: tell(K::Click, B::Left, S::Up); break;  // Enter or Space on the icon
      case NIN_BALLOONUSERCLICK: balloon_clicked(); break;
      default: break;
    }
  }

  void show_tray_menu(Win32Tray& tray, std::optional<POINT> at = std::nullopt) {
    if (!tray.opts.menu) return;
    // Built afresh for each showing, so the entries have the texts and states of this moment. An
    // icon without a menu has already returned.
    auto built = build_menu(*tray.opts.menu, true, kTrayMenuFirstId);
    if (!built) {
      log::warn(kTarget, "cannot show the tray menu: {}", built.error());
      return;
    }
    POINT p{};
    if (at) p = *at;
    else GetCursorPos(&p);
    // The menu closes when the user clicks elsewhere only if its owner is in front.
    SetForegroundWindow(tray_hwnd_);
    // Kept in the application because the chosen command is posted: it arrives as WM_COMMAND after
    // TrackPopupMenuEx has returned and the native menu is destroyed.
    popup_items_ = built->items;
    UINT flags = TPM_RIGHTBUTTON | (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    TrackPopupMenuEx(built->menu, flags, p.x, p.y, tray_hwnd_, nullptr);
    // An empty message makes the thread switch back to the tray's window after the menu; without
    // it the next menu may vanish as soon as it opens.
    PostMessageW(tray_hwnd_, WM_NULL, 0, 0);
    DestroyMenu(built->menu);
  }

  // A command of a shown menu: only an item that is enabled now counts, as on the screen.
  void menu_command(UINT id, const std::map<UINT, std::shared_ptr<MenuItem>>& items) {
    auto it = items.find(id);
    if (it == items.end()) return;
    // Copied before the handler runs, because the handler may give the window another menu and so
    // replace the map. A check item changes its state first, so the handler reads the new one.
    auto item = it->second;
    if (!item->enabled()) return;
    if (item->kind() == MenuItem::Kind::Check) item->set_checked(!item->checked());
    if (builder_.on_menu_event) builder_.on_menu_event(shared_from_this(), item->id());
  }

  // Explorer made a new, empty notification area, so each icon is added again. shown goes false
  // first, so it tells the truth if adding fails.
  void readd_trays() {
    std::vector<std::shared_ptr<Win32Tray>> trays;
    {
      std::lock_guard lock(trays_m_);
      for (auto& [k, t] : trays_) trays.push_back(t);
    }
    for (auto& t : trays) {
      t->shown = false;
      if (!t->add()) log::warn(kTarget, "cannot show the tray icon {} again: {}", t->opts.id, error_text(GetLastError()));
    }
  }

  void quit_command() {
    // Without a handler this is an ordinary exit with code 0, which an ExitRequested handler may
    // still prevent.
    if (builder_.on_quit_command) builder_.on_quit_command(shared_from_this());
    else exit_request(0, false);
  }

  std::shared_ptr<Win32Window> find(std::string_view label) const { return windows_.find(label); }
  std::shared_ptr<Win32Window> find_by_hwnd(HWND hwnd) const {
    return windows_.find_if([hwnd](const Win32Window& w) { return w.hwnd_ == hwnd; });
  }
  std::shared_ptr<Win32Tray> find_tray(std::string_view id) const {
    std::lock_guard lock(trays_m_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
  }

  Result<std::shared_ptr<Window>> create_now(WindowOptions o) {
    // The refusals come before anything is made. The check for the label and the put() below both
    // run on the main thread, so two windows cannot claim one label between them.
    if (o.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (find(o.label)) return std::unexpected(fmt::format("a window with label `{}` already exists", o.label));
    auto first = window_address(o.url);
    if (!first) return std::unexpected(first.error());
    auto w = std::make_shared<Win32Window>(weak_from_this(), std::move(o));
    w->url_ = *first;
    const auto& opts = w->opts_;
    // Logical sizes and positions at the scale of the monitor the window opens on.
    POINT at{opts.position ? LONG(opts.position->x) : 0, opts.position ? LONG(opts.position->y) : 0};
    double scale = monitor_of(MonitorFromPoint(at, MONITOR_DEFAULTTOPRIMARY)).scale_factor;
    Size inner = opts.inner_size.value_or(Size{800, 600});
    // At scale 1.5 the default of 800 by 600 gives a client area of 1200 by 900 pixels, and the
    // frame is then measured at 144 DPI. The menu bar is counted now, although it is attached
    // after creation.
    RECT r{0, 0, LONG(inner.width * scale), LONG(inner.height * scale)};
    AdjustWindowRectExForDpi(&r, w->style(), opts.menu != nullptr, w->ex_style(), UINT(scale * 96));
    int x = opts.position ? int(opts.position->x * scale) : CW_USEDEFAULT;
    int y = opts.position ? int(opts.position->y * scale) : CW_USEDEFAULT;
    windows_.put(w);  // before the first message reaches the window procedure
    w->hwnd_ = CreateWindowExW(w->ex_style(), kWindowClass, widen(opts.title).c_str(), w->style(), x, y,
                               r.right - r.left, r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!w->hwnd_) {
      // The error text is fetched before the table is changed, as other calls may overwrite the
      // thread's last error.
      std::string e = error_text(GetLastError());
      windows_.erase(w->label());
      return std::unexpected("cannot make the window: " + e);
    }
    if (opts.content_protected && !SetWindowDisplayAffinity(w->hwnd_, WDA_EXCLUDEFROMCAPTURE))
      log::warn(kTarget, "the window {} is not kept out of screen captures: {}", w->label(), error_text(GetLastError()));
    if (opts.menu) w->rebuild_menu_bar();
    if (opts.visible) ShowWindow(w->hwnd_, opts.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
    // The window is returned in each of these cases, before its page exists. A missing engine
    // gives a notice, not an error, and the program goes on with an empty window.
    switch (engine_state_) {
      case EngineState::Ready: attach_webview(w); break;
      case EngineState::Starting: awaiting_engine_.push_back(w); break;
      case EngineState::Failed: webview_missing(engine_error_); break;
    }
    return std::shared_ptr<Window>(w);
  }

 public:
  // The page engine: the one given, else WebView2 as the registry shows it. Main thread, once,
  // before the first window.
  void start_engine() {
    if (opts_.engine) {
      use_engine(opts_.engine);
      return;
    }
    auto folder = paths_.app_local_data_dir();
    if (!folder) {
      engine_failed("no local data folder for the page engine: " + folder.error());
      return;
    }
    // WebView2 lives in the window thread's single-threaded apartment.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) {
      engine_failed(fmt::format("the main thread cannot enter a single-threaded COM apartment (HRESULT 0x{:08X})",
                                static_cast<unsigned>(hr)));
      return;
    }
    // Success includes the answer that the thread was in COM already; that one too needs its
    // CoUninitialize, which drop_engine makes when this is set.
    com_entered_ = true;
    // Set before the call, so that an answer, however early, is the last to set the state.
    engine_state_ = EngineState::Starting;
    std::weak_ptr<Win32App> weak = weak_from_this();
    webview2::EngineHooks hooks;
    // The engine's hooks do not keep the application alive. Once it is gone they answer false, as
    // post() does after the loop has ended.
    hooks.post = [weak](std::function<void()> task) {
      auto a = weak.lock();
      return a && a->loop_.post(std::move(task));
    };
    hooks.on_window_thread = [weak] {
      auto a = weak.lock();
      return a && a->loop_.on_main();
    };
    const platform::Registry& registry =
        opts_.webview_registry ? *opts_.webview_registry : platform::windows::system_registry();
    webview2::start_engine(registry, *folder, std::move(hooks),
                           [weak](std::expected<std::unique_ptr<WebviewEngine>, webview2::LoaderError> made) {
                             auto a = weak.lock();
                             if (!a) return;
                             if (!made) a->engine_failed(made.error().text);
                             else a->use_engine(std::shared_ptr<WebviewEngine>(std::move(*made)));
                           });
  }

  void use_engine(std::shared_ptr<WebviewEngine> engine) {
    engine_ = std::move(engine);
    // Ready before the waiting windows are served, so a window created meanwhile is attached
    // directly. The list is emptied before it is walked, and windows closed while waiting are
    // passed over.
    engine_state_ = EngineState::Ready;
    if (auto c = engine_->cookies()) cookies_->use_engine(std::move(c));
    for (auto& weak : std::exchange(awaiting_engine_, {}))
      if (auto w = weak.lock(); w && !w->destroyed_) attach_webview(w);
  }

  // As without an engine: the notice once a window would show a page, and the tray goes on.
  void engine_failed(std::string why) {
    engine_state_ = EngineState::Failed;
    engine_error_ = std::move(why);
    // The notice is given at once only if a live window waits for a page. Otherwise the text is
    // kept, and create_now gives the notice with the first window made later.
    bool waiting = false;
    for (auto& weak : std::exchange(awaiting_engine_, {}))
      if (auto w = weak.lock(); w && !w->destroyed_) waiting = true;
    if (waiting) webview_missing(engine_error_);
  }

  // Before COM leaves the thread.
  void drop_engine() {
    // Objects of the engine go before COM does, and CoUninitialize runs on the thread that
    // entered. Both run() and ~Win32Application call this; the cleared flag makes the second call
    // harmless.
    awaiting_engine_.clear();
    engine_.reset();
    if (com_entered_ && loop_.on_main()) {
      com_entered_ = false;
      CoUninitialize();
    }
  }

 private:
  void attach_webview(const std::shared_ptr<Win32Window>& w) {
    WebviewOptions wo;
    wo.url = w->url_ ? w->url_->href() : std::string(local_origin);
    wo.init_script = w->opts_.init_script;
    wo.assets = ctx_.assets;
    wo.content_security_policy = ctx_.content_security_policy;
    // The window owns the host and the host's callbacks refer to the window, so a shared pointer
    // here could close a circle that keeps both alive.
    std::weak_ptr<Win32Window> weak = w;
    WebviewEvents ev;
    ev.on_message = [weak](const url::Url& source, std::string text) {
      if (auto win = weak.lock()) win->on_page_message(source, std::move(text));
    };
    ev.on_navigation_starting = [weak](const url::Url& to) {
      // A window that is gone cancels the navigation. url_ changes only after the filter has
      // agreed, so a refused address is not reported as the page's.
      auto win = weak.lock();
      if (!win) return false;
      if (win->opts_.on_navigation && !win->opts_.on_navigation(to)) return false;
      win->url_ = to;
      return true;
    };
    ev.on_new_window = [weak](const url::Url& to, const NewWindowFeatures& f) {
      auto win = weak.lock();
      // Without a handler the new window is refused.
      return win && win->opts_.on_new_window && win->opts_.on_new_window(to, f);
    };
    ev.on_page_load = [weak](const url::Url& at, PageLoad load) {
      auto win = weak.lock();
      if (!win) return;
      win->url_ = at;
      if (win->opts_.on_page_load) win->opts_.on_page_load(*win, at, load);
    };
    std::weak_ptr<Win32App> app = weak_from_this();
    ev.on_process_failed = [label = w->label(), app](std::string what) {
      log::warn(kTarget, "the page engine of the window {} failed: {}", label, what);
      if (auto a = app.lock()) a->webview_missing(what);
    };
    engine_->create(w->hwnd_, std::move(wo), std::move(ev), [weak, app](Result<std::unique_ptr<WebviewHost>> host) {
      auto win = weak.lock();
      auto a = app.lock();
      if (!host) {
        if (a) a->webview_missing(host.error());
        return;
      }
      // The window may have closed while the engine was working. Nobody else knows this host then,
      // so it is closed here.
      if (!win || win->destroyed_) {
        (*host)->close();
        return;
      }
      win->host_ = std::move(*host);
      // Catches up with what happened during creation: the size first, then whether the window is
      // visible, as earlier WM_SIZE and show messages found no host.
      win->fit_webview();
      (void)win->host_->set_visible(IsWindowVisible(win->hwnd_) != 0);
    });
  }

  // Once per process: the windows show nothing, and the user can fetch the runtime.
  void webview_missing(const std::string& why) {
    // The exchange lets one caller through even when several windows fail together; the value then
    // serves as the count of notices.
    if (webview_notices_.exchange(1) != 0) return;
    log::warn(kTarget, "windows show no page: {}", why);
    auto notice = opts_.webview_missing;
    std::weak_ptr<Win32App> weak = weak_from_this();
    // The dialog waits for the user, so it gets its own thread and the main loop keeps turning. It
    // works on a copied notice and touches nothing of the application.
    rt::spawn_thread("vornu-webview-notice", [weak, notice] {
      bool fetch = ask_with_task_dialog(
          MessageDialog{notice.title, notice.message, notice.download_label, notice.dismiss_label});
      if (!fetch) return;
      Win32Opener opener;
      if (auto opened = opener.open_url(notice.download_url); !opened)
        log::warn(kTarget, "cannot open the runtime's download page: {}", opened.error());
    }).detach();
  }

  Result<std::shared_ptr<TrayIcon>> create_tray_now(TrayIconOptions o) {
    if (find_tray(o.id)) return std::unexpected(fmt::format("a tray icon {} exists already", o.id));
    auto icon = icon_from_rgba(scaled_down(o.icon, tray_icon_side()));
    if (!icon) return std::unexpected(icon.error());
    // Numbers start at 1 and are not reused, so tray_icon_number can answer 0 for no icon.
    auto t = std::make_shared<Win32Tray>(weak_from_this(), std::move(o), ++tray_uids_);
    t->hwnd = tray_hwnd_;
    t->hicon = *icon;
    {
      std::lock_guard lock(trays_m_);
      trays_.emplace(t->opts.id, t);
    }
    // Without a notification area yet (Explorer still starting at login) the icon comes with
    // its TaskbarCreated.
    if (!t->add())
      log::warn(kTarget, "the tray icon {} is not shown yet: {}", t->opts.id, error_text(GetLastError()));
    return std::shared_ptr<TrayIcon>(t);
  }

  void destroyed(const std::shared_ptr<Win32Window>& w) {
    // Empty when the window was no longer in the table, otherwise whether it was the last one. The
    // window is out before its Destroyed event, so a handler that asks for the labels no longer
    // sees it.
    const auto last = windows_.remove(w);
    if (!last) return;
    w->destroyed_ = true;
    if (w->host_) w->host_->close();
    w->host_.reset();
    // DestroyWindow also frees a menu still attached to the window. Detaching it leaves the handle
    // to the DestroyMenu below, so it is freed once.
    if (w->bar_.menu) SetMenu(w->hwnd_, nullptr);
    window_event(*w, WindowEvent(WindowEvent::Kind::Destroyed));
    if (w->bar_.menu) DestroyMenu(w->bar_.menu);
    w->bar_ = {};
    // No code marks an exit that came from closing the last window. The ExitRequested handler can
    // tell it from exit(0) and prevent it, for instance to live on in the tray.
    if (*last) exit_request(std::nullopt, false);
  }

  void window_event(Window& w, const WindowEvent& ev) {
    if (builder_.on_window_event) builder_.on_window_event(w, ev);
  }
  void run_event(const RunEvent& ev) {
    if (on_run_) on_run_(shared_from_this(), ev);
  }
  // Asks the handler first and then stops the loop. A restart goes ahead even if the handler
  // prevents it. After exit(3) and then exit(5) the process ends with 3, because stopping_ turns
  // the second away.
  void exit_request(std::optional<int> code, bool restart) {
    if (stopping_) return;  // the first exit's code stands
    bool prevented = false;
    run_event(RunEvent(RunEvent::Kind::ExitRequested, code, restart, &prevented));
    if (prevented && !restart) return;
    exit_code_ = code.value_or(0);
    stopping_ = true;
    // The loop ends through a posted message, so the handler and task now running finish first.
    PostMessageW(loop_hwnd_, kStopMessage, 0, 0);
  }

  void deliver_links(const std::vector<url::Url>& urls) { opened_links_.deliver(urls); }

  void balloon_clicked() {
    std::function<void()> handler;
    {
      std::lock_guard lock(data_m_);
      // Copied under the lock and called without it, on a thread of its own, so a slow handler
      // does not hold up the loop.
      handler = balloon_handler_;
    }
    if (handler) rt::spawn_thread("vornu-toast", [handler] { handler(); }).detach();
  }

  struct Win32Notifications final : Notifications {
    explicit Win32Notifications(Win32App& a) : a(a) {}
    Result<> show(std::string_view title, std::string_view body) override { return balloon(title, body, nullptr); }
    Result<> show_toast(const Toast& t) override { return balloon(t.title, t.body, t.activated); }
    Result<> balloon(std::string_view title, std::string_view body, std::function<void()> activated) {
      // A balloon hangs on an existing icon, so a program without a tray cannot show one. The
      // texts are cut to 63 and 255 wide characters because the shell's fields hold 64 and 256
      // with the terminator.
      auto t = a.first_tray();
      if (!t) return std::unexpected(std::string("no tray icon to show the notice from"));
      std::wstring wtitle = cut_wide(title, 63), wbody = cut_wide(body, 255);
      auto r = a.loop_.call([&]() -> Result<> {
        auto nid = t->data(NIF_INFO);
        std::copy(wtitle.begin(), wtitle.end(), nid.szInfoTitle);
        std::copy(wbody.begin(), wbody.end(), nid.szInfo);
        nid.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
        if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return std::unexpected("cannot show the notice: " + error_text(GetLastError()));
        // Stored after the shell has accepted the balloon. A notice without an action stores an
        // empty handler, so a click on it does not run the action of an earlier one. A click is
        // handled on this same thread and cannot come in between.
        std::lock_guard lock(a.data_m_);
        a.balloon_handler_ = activated;  // a new balloon takes the place of the one before
        return {};
      });
      if (!r) return std::unexpected(r.error());
      return *r;
    }
    Win32App& a;
  };
  struct Win32Dialogs final : Dialogs {
    explicit Win32Dialogs(Win32App& a) : a(a) {}
    bool ask(const MessageDialog& d) override {
      // Waiting for an answer here would stop the loop, so no dialog is shown. The result is false
      // where there is a cancel button and true for a dialog without one.
      if (a.loop_.on_main()) {
        log::error(kTarget, "a dialog was asked on the main thread; it answers with the other button");
        return d.cancel_label.empty();
      }
      return ask_with_task_dialog(d);
    }
    Win32App& a;
  };
  struct Win32Links final : LinkScheme {
    explicit Win32Links(Win32App& a) : a(a) {}
    Result<> register_all() override {
      auto exe = system::executable_path();
      if (!exe) return std::unexpected("cannot find the program's path: " + exe.error().message());
      // Stops at the first scheme that fails; those registered before it stay registered.
      for (const auto& scheme : a.schemes_)
        if (auto r = platform::register_link_scheme(platform::windows::system_registry(), scheme, *exe); !r)
          return std::unexpected(fmt::format("cannot register the {} scheme (registry error {})", scheme, int(r.error())));
      return {};
    }
    void on_open_url(std::function<void(const std::vector<url::Url>&)> l) override {
      a.opened_links_.listen(std::move(l));
    }
    std::optional<std::vector<url::Url>> current() const override { return a.opened_links_.current(); }
    Win32App& a;
  };
  struct Win32Paths final : Paths {
    explicit Win32Paths(Win32App& a) : a(a) {}
    Result<std::filesystem::path> app_local_data_dir() const override {
      return program_folder(a.opts_.local_data_base, platform::windows::KnownFolder::LocalAppData);
    }
    Result<std::filesystem::path> app_data_dir() const override {
      return program_folder(a.opts_.roaming_data_base, platform::windows::KnownFolder::RoamingAppData);
    }
    Result<std::filesystem::path> resource_dir() const override {
      auto exe = system::executable_path();
      if (!exe) return std::unexpected("cannot find the program's folder: " + exe.error().message());
      return exe->parent_path();
    }
    // The program's folder under `given`, or under the user's known folder when none is given.
    Result<std::filesystem::path> program_folder(const std::filesystem::path& given,
                                                 platform::windows::KnownFolder folder) const {
      // A given base C:\Data and the identifier my.app give C:\Data\my.app. The folder is named
      // here, not created.
      if (!given.empty()) return given / a.ctx_.identifier;
      auto base = platform::windows::known_folder(folder);
      if (!base) return std::unexpected(base.error());
      return *base / a.ctx_.identifier;
    }
    Win32App& a;
  };

  std::shared_ptr<Win32Tray> first_tray() const {
    std::lock_guard lock(trays_m_);
    std::shared_ptr<Win32Tray> first;
    // The map is sorted by id, not by age, so the lowest number finds the icon made first.
    for (const auto& [k, t] : trays_)
      if (!first || t->uid < first->uid) first = t;
    return first;
  }

  AppContext ctx_;
  Options opts_;
  UINT taskbar_created_ = 0;
  HWND loop_hwnd_ = nullptr;
  HICON window_icon_ = nullptr;
  Win32Opener opener_;
  Win32Notifications notices_;
  Win32Dialogs dialogs_;
  Win32Links links_;
  platform::windows::WindowsPower power_;
  Win32Paths paths_;
  std::unique_ptr<UpdaterFacility> updater_;
  std::shared_ptr<MainCookies> cookies_ = std::make_shared<MainCookies>();
  // The page engine (main thread): given, or started at build time; windows made while it
  // starts wait for it.
  enum class EngineState : std::uint8_t { Starting, Ready, Failed };
  std::shared_ptr<WebviewEngine> engine_;
  // Until start_engine has run, a window is treated as if the engine had failed, with the text
  // below as the reason.
  EngineState engine_state_ = EngineState::Failed;
  std::string engine_error_ = "no page engine in this build";
  // Weak, so a window closed while the engine starts is not kept alive by waiting.
  std::vector<std::weak_ptr<Win32Window>> awaiting_engine_;
  RunEventHandler on_run_;
  int exit_code_ = 0;
  bool stopping_ = false;  // main thread
  bool com_entered_ = false;  // main thread
  std::atomic<bool> restart_{false};
  std::atomic<int> webview_notices_{0};
  UINT tray_uids_ = 0;
  std::map<UINT, std::shared_ptr<MenuItem>> popup_items_;  // the tray menu shown last

  WindowTable<Win32Window> windows_;
  mutable std::mutex trays_m_;
  // The transparent comparison lets a string_view be looked up without making a string.
  std::map<std::string, std::shared_ptr<Win32Tray>, std::less<>> trays_;
  mutable std::mutex acl_m_;
  ManagedStates states_;
  mutable std::mutex data_m_;
  OpenedLinks opened_links_;
  std::function<void()> balloon_handler_;

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override {
    return states_.add(type, std::move(value));
  }
  std::shared_ptr<void> state_erased(std::type_index type) const override { return states_.find(type); }
};

App Win32Window::app() const { return app_.lock(); }

// Tests for a destroyed window on the caller's thread and passes the same test along for the main
// thread, since the window may go in between. The shared pointer keeps the object alive until
// then.
Result<> Win32Window::request(std::function<void(Win32Window&)> f) {
  auto a = app_.lock();
  if (!a || destroyed_) return std::unexpected(fmt::format("the window {} is gone", opts_.label));
  return request_on_main(a->loop_, shared_from_this(), [](const Win32Window& w) { return w.destroyed_.load(); },
                         std::move(f));
}

// Waits for the main thread and brings back the lambda's own result. Whether the window is gone is
// tested twice, before the wait and on the main thread. The first error below means the loop did
// not run the task; the returned value carries the lambda's own error.
template <class F>
auto Win32Window::query(F f) const -> decltype(f(*this)) {
  auto a = app_.lock();
  if (!a || destroyed_) return std::unexpected(fmt::format("the window {} is gone", opts_.label));
  auto self = shared_from_this();
  auto r = a->loop_.call([self, f]() -> decltype(f(*self)) {
    if (self->destroyed_) return std::unexpected(fmt::format("the window {} is gone", self->opts_.label));
    return f(*self);
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

void Win32Window::refresh_menu_bar() {
  for (const auto& [id, item] : bar_.items) {
    // The text lives as long as the structure beside it, until the system has taken both. FALSE
    // finds the entry by its command id, not its position.
    std::wstring text;
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    put_text_and_state(*item, text, mi);
    SetMenuItemInfoW(bar_.menu, id, FALSE, &mi);
  }
}

void Win32Window::rebuild_menu_bar() {
  // The new bar is attached before the old one is destroyed, because SetMenu does not free what it
  // replaces. If building fails, bar_ stays empty and the window ends up without a menu bar.
  HMENU old = bar_.menu;
  bar_ = {};
  if (opts_.menu) {
    auto built = build_menu(*opts_.menu, false, kBarMenuFirstId);
    if (built) bar_ = std::move(*built);
    else log::warn(kTarget, "cannot make the menu bar of {}: {}", opts_.label, built.error());
  }
  SetMenu(hwnd_, bar_.menu);
  if (old) DestroyMenu(old);
  DrawMenuBar(hwnd_);
}

// {"id": n, "cmd": "...", "args": {...}} from the engine; the ACL decides on the engine's
// record of the sender, never on anything in the message.
void Win32Window::on_page_message(const url::Url& source, std::string text) {
  auto a = app_.lock();
  // Messages that are too long or malformed are dropped in silence: without a numeric id there is
  // nothing the page could match an answer to. find_last makes the last one count when a key is
  // repeated.
  if (!a || text.size() > kMaxPageMessage) return;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const json::Value* id = parsed->find_last("id");
  const json::Value* cmd = parsed->find_last("cmd");
  if (!id || !id->is_number() || !cmd || !cmd->is_string()) return;
  std::string command = cmd->as_string();
  json::Value args = json::Value(json::Object{});
  if (const json::Value* given = parsed->find_last("args")) args = *given;
  auto self = std::static_pointer_cast<Win32Window>(shared_from_this());
  // Made before the permission check, so a refusal reaches the page as an error for its own id.
  // The window's label and the engine's source address decide, together with the command.
  auto reply = std::make_unique<Win32Reply>(self, *id, command);
  if (a->acl_decide(command, opts_.label, source) != AclDecision::Allowed) {
    reply->reject(not_allowed_text(command));
    return;
  }
  Invoke inv;
  inv.command = command;
  inv.args = args;
  inv.window = self;
  inv.reply = std::move(reply);
  std::weak_ptr<Win32Window> weak = self;
  // The handler may open a channel later, so the function holds its own copies of command and
  // arguments and a weak window. The key names the argument that carries the page's callback id.
  inv.channel = [weak, command, args](std::string_view key) -> Result<std::shared_ptr<Channel>> {
    auto channel_id = channel_argument(args, key, command);
    if (!channel_id) return std::unexpected(channel_id.error());
    return std::shared_ptr<Channel>(std::make_shared<Win32Channel>(weak, *channel_id));
  };
  bool taken = a->builder_.invoke_handler && a->builder_.invoke_handler(inv);
  // Destroying the unused reply answers the page that the command was not found.
  if (!taken) inv.reply.reset();
}

void Win32Reply::answer(const char* key, json::Value value) {
  // The first answer wins, from whatever thread, and later ones are ignored. The id goes back as
  // the page sent it, as in {"id":7,"ok":true}. The text is written here and only the posting is
  // left to the main thread; if the window has gone, the answer is dropped.
  if (done_.exchange(true)) return;
  auto w = window_.lock();
  if (!w) return;
  json::Object o;
  o.push_back({"id", id_});
  o.push_back({key, std::move(value)});
  std::string text = json::write(json::Value(std::move(o)), json::Layout::Compact);
  auto app = w->app();
  if (!app) return;
  (void)app->run_on_main_thread([window = window_, text] {
    if (auto win = window.lock(); win && !win->destroyed_) win->post_to_page(text);
  });
}

Result<> Win32Channel::send(json::Value message) {
  auto w = window_.lock();
  if (!w || w->destroyed_) return std::unexpected(std::string("the window is gone"));
  json::Object o;
  o.push_back({"channel", json::Value(id_)});
  // Numbers start at 0 in each channel. The atomic gives each message its own number even with
  // several senders, and the number is used up even if the posting fails.
  o.push_back({"index", json::Value(index_++)});
  o.push_back({"message", std::move(message)});
  std::string text = json::write(json::Value(std::move(o)), json::Layout::Compact);
  auto app = w->app();
  if (!app) return std::unexpected(std::string("the application has ended"));
  return app->run_on_main_thread([window = window_, text] {
    if (auto win = window.lock(); win && !win->destroyed_) win->post_to_page(text);
  });
}

Result<> Win32Tray::set_icon(Icon icon) {
  auto a = app.lock();
  if (!a) return std::unexpected(std::string("the application has ended"));
  // The image is made on the caller's thread, so a bad icon is reported to the caller. Only the
  // exchange is posted.
  auto handle = icon_from_rgba(scaled_down(icon, tray_icon_side()));
  if (!handle) return std::unexpected(handle.error());
  HICON h = *handle;
  auto self = a->find_tray(opts.id);
  return a->run_on_main_thread([self, h] {
    if (!self) {
      // The posted task owns the new handle, so it frees it when there is no tray to take it.
      DestroyIcon(h);
      return;
    }
    HICON old = self->hicon;
    // Stored even while the icon is not shown, so a later add() uses it. The old image is
    // destroyed after the shell has been given the new one.
    self->hicon = h;
    auto nid = self->data(NIF_ICON);
    if (self->shown && !Shell_NotifyIconW(NIM_MODIFY, &nid))
      log::warn(kTarget, "cannot change the image of the tray icon {}: {}", self->opts.id, error_text(GetLastError()));
    if (old) DestroyIcon(old);
  });
}

Result<> Win32Tray::set_tooltip(std::string tooltip) {
  auto a = app.lock();
  if (!a) return std::unexpected(std::string("the application has ended"));
  auto self = a->find_tray(opts.id);
  return a->run_on_main_thread([self, tooltip = std::move(tooltip)] {
    if (!self) return;
    // Kept in opts as well, because add() builds its data from there when Explorer starts again.
    self->opts.tooltip = tooltip;
    auto nid = self->data(NIF_TIP | NIF_SHOWTIP);
    if (self->shown && !Shell_NotifyIconW(NIM_MODIFY, &nid))
      log::warn(kTarget, "cannot change the tooltip of the tray icon {}: {}", self->opts.id, error_text(GetLastError()));
  });
}

Result<> Win32Tray::set_menu(std::shared_ptr<Menu> menu) {
  auto a = app.lock();
  if (!a) return std::unexpected(std::string("the application has ended"));
  auto self = a->find_tray(opts.id);
  return a->run_on_main_thread([self, menu] {
    // Takes effect the next time the menu opens; one already on the screen stays as it is.
    if (self) self->opts.menu = menu;
  });
}

// The owner that build() returns. Its destructor also serves an application that never ran: tasks
// are refused first, then the window procedures lose the application, and the engine goes before
// the hidden windows.
class Win32Application final : public Application {
 public:
  explicit Win32Application(std::shared_ptr<Win32App> app) : app_(std::move(app)) {}
  ~Win32Application() override {
    app_->loop_.end();
    if (g_app == app_.get()) g_app = nullptr;
    app_->drop_engine();
    app_->destroy_own_windows();
  }
  App handle() override { return app_; }
  int run(RunEventHandler on_run_event) override { return app_->run(on_run_event); }
  std::shared_ptr<Win32App> app_;
};

}  // namespace

std::expected<std::unique_ptr<Application>, BuildError> build(Builder builder, AppContext context, Options options) {
  if (g_app) return std::unexpected(BuildError{"an application of this shell exists already", false});
  // The manifest asks for it; a program without one (a test) gets it here.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  bool single = builder.single_instance;
  auto app = std::make_shared<Win32App>(std::move(builder), std::move(context), std::move(options));
  if (auto made = app->init_windows(); !made) return std::unexpected(BuildError{made.error(), false});
  g_app = app.get();
  // Made as soon as g_app is set, so an early return below clears g_app and destroys the windows
  // through its destructor.
  auto application = std::make_unique<Win32Application>(app);
  app->init_updater();
  if (single) {
    std::weak_ptr<Win32App> weak = app;
    platform::HandOver self{app->args(), app->cwd()};
    auto r = platform::windows::SingleInstance::acquire(
        app->context().identifier, self,
        [weak](platform::HandOver h, std::shared_ptr<platform::windows::HandOverReceipt> receipt) {
          if (auto a = weak.lock()) a->receive_hand_over(std::move(h), std::move(receipt));
        });
    if (!r) return std::unexpected(BuildError{r.error(), false});
    // Not a failure: the flag set to true tells the caller that another instance has the arguments
    // and this process can simply end.
    if (r->first == platform::windows::SingleInstance::Outcome::HandedOver)
      return std::unexpected(BuildError{"the running instance took the arguments", true});
    app->single_ = std::move(r->second);
  }
  // After the single-instance step, so a process that hands over starts no engine, and before
  // setup, whose windows may need it.
  app->start_engine();
  if (auto link = link_argument(app->args(), app->schemes_)) app->open_link(*link);
  if (app->builder_.setup) {
    auto r = app->builder_.setup(app);
    if (!r) {
      // Setup may already have made tray icons, which would stay behind as dead images. The single
      // instance is given up here too.
      app->clean_up_before_exit();
      app->single_.reset();
      return std::unexpected(BuildError{r.error(), false});
    }
  }
  return std::unique_ptr<Application>(std::move(application));
}

void* native_window(const Window& window) {
  // A window of another shell gives null.
  auto* w = dynamic_cast<const Win32Window*>(&window);
  return w ? w->hwnd_ : nullptr;
}

void* tray_window(const App& app) {
  auto a = std::dynamic_pointer_cast<Win32App>(app);
  return a ? a->tray_hwnd_ : nullptr;
}

bool tray_icon_shown(const App& app, std::string_view id) {
  auto a = std::dynamic_pointer_cast<Win32App>(app);
  return a && a->tray_shown(id);
}

unsigned tray_icon_number(const App& app, std::string_view id) {
  auto a = std::dynamic_pointer_cast<Win32App>(app);
  auto t = a ? a->tray_icon(id) : nullptr;
  auto* w = dynamic_cast<Win32Tray*>(t.get());
  return w ? w->uid : 0;
}

std::size_t webview_notices(const App& app) {
  auto a = std::dynamic_pointer_cast<Win32App>(app);
  return a ? a->notices_shown() : 0;
}

}  // namespace vornu::shell::win32

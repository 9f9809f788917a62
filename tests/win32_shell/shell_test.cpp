// The Win32 shell on a desktop (Windows, or wine with a virtual desktop under Xvfb): the loop and
// its hand-off, windows, the tray and its menu, balloons, task dialogs, the opener, the notice
// for windows without a page engine, and the program itself with its second start.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/system/executable_path.hpp"
#include "core/system/utf8_path.hpp"
#include "core/system/windows/wide_text.hpp"
#include "platform/program_icon.hpp"
#include "platform/shell/win32/native.hpp"
#include "platform/shell/win32/win32_shell.hpp"
#include "platform/webview_cookies.hpp"
#include "support/eventually.hpp"
#include "support/minisign_signer.hpp"
#include "windows/run_self.hpp"
#include "windows/wine_skip.hpp"

namespace vornu::shell::win32 {
namespace {

using namespace std::chrono_literals;
using vornu::testing::eventually;

// Every test needs a desktop with a notification area; without one (no display) it is skipped.
// Under wine the desktop's process starts with this one's first window call: it gets a while.
bool have_desktop() {
  // Looked up once per process: up to 100 tries 100 ms apart, so a machine without a desktop waits
  // about ten seconds in the first test and no longer in the later ones.
  static const bool yes = [] {
    for (int i = 0; i < 100; ++i) {
      if (FindWindowW(L"Shell_TrayWnd", nullptr)) return true;
      Sleep(100);
    }
    return false;
  }();
  return yes;
}

// The test command provides one (VORNU_TEST_DESKTOP): there, a missing desktop is a failure.
bool desktop_promised() { return GetEnvironmentVariableW(L"VORNU_TEST_DESKTOP", nullptr, 0) > 0; }

// FAIL and GTEST_SKIP return from the function they stand in, so this belongs directly in a test's
// body; in a helper it would leave only the helper. The promised case is tested first, or a broken
// display would pass as a skip.
#define NEED_DESKTOP()                                                                                  \
  if (!have_desktop() && desktop_promised()) FAIL() << "the promised desktop has no notification area"; \
  if (!have_desktop()) GTEST_SKIP() << "no desktop with a notification area (Shell_TrayWnd): the tests " \
                                       "need a display (Xvfb) and, under wine, a virtual desktop"

// The visible top-level windows of this process of the class and title given (empty: any),
// topmost first.
std::vector<HWND> own_windows(const wchar_t* cls, const std::wstring& title) {
  // The Win32 callback is a plain function pointer and cannot capture, so the search and its
  // results travel through the LPARAM.
  struct Search {
    const wchar_t* cls;
    std::wstring title;
    std::vector<HWND> found;
  } s{cls, title, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        // Returning TRUE means "go on with the next window", for a window passed over as much as
        // for a match.
        if (pid != GetCurrentProcessId() || !IsWindowVisible(hwnd)) return TRUE;
        wchar_t cls[64]{}, title[256]{};
        GetClassNameW(hwnd, cls, 64);
        // For a window of this process the title is fetched by a message to the thread that owns
        // it. From the driver thread this waits for the main loop, which therefore has to be
        // running.
        GetWindowTextW(hwnd, title, 256);
        if (std::wstring(cls) == s->cls && (s->title.empty() || s->title == title)) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

HWND find_own_window(const wchar_t* cls, const std::wstring& title) {
  auto all = own_windows(cls, title);
  return all.empty() ? nullptr : all.front();
}

int count_own_windows(const wchar_t* cls, const std::wstring& title) {
  return static_cast<int>(own_windows(cls, title).size());
}

AppContext test_context() {
  AppContext ctx;
  // The identifier is also a folder name: the updater test looks for the downloaded installer
  // beneath it.
  ctx.product_name = "Vornu";
  ctx.identifier = "com.example.win32-shell-test";
  ctx.version = "0.4.8";
  return ctx;
}

// Builds an application, runs its loop on this (main) thread and `drive` on another; `drive`
// ends the loop itself (exit) or the loop ends when it returns.
struct ShellRun {
  Builder builder;
  AppContext context = test_context();
  Options options;
  std::vector<RunEvent::Kind> run_events;
  // Stays -1 until the loop has returned, so a test can tell a failed build from an exit code.
  int code = -1;

  // The builder, the context and the options are moved out, so each object is good for one run;
  // settings have to be made before the call.
  void operator()(const std::function<void(App)>& drive) {
    auto built = build(std::move(builder), std::move(context), std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().text;
    App app = (*built)->handle();
    std::thread driver([&, app] {
      drive(app);
      // Ends the loop for a test that did not do so itself. If `drive` has already asked for an
      // exit, its code is the one returned: the loop test asks for 7 and gets 7, not 0.
      app->exit(0);
    });
    // Holds this thread until the loop ends; windows and handlers live here while `drive` acts
    // from the other thread.
    code = (*built)->run([this](App, const RunEvent& e) { run_events.push_back(e.kind()); });
    // `drive` refers to the caller's locals, so its thread must be finished before this returns.
    driver.join();
  }
};

TEST(Win32Loop, RunsHandedWorkInOrderOnTheMainThreadAndEndsWithTheExitCode) {
  NEED_DESKTOP();
  ShellRun run;
  std::vector<int> seen;
  std::atomic<bool> all_on_main{true};
  std::atomic<bool> off_main_seen{false};
  run([&](App app) {
    off_main_seen = !app->on_main_thread();
    // A burst larger than a thread's message queue holds (10,000): one wake-up message serves it.
    for (int i = 0; i < 20000; ++i)
      ASSERT_TRUE(app->run_on_main_thread([&, i, app] {
        if (!app->on_main_thread()) all_on_main = false;
        seen.push_back(i);
      }));
    // Work runs in the order it was handed over, so once this last item has run, the 20,000 before
    // it have too. The exit is asked for only then, or part of the burst might be left in the
    // queue.
    std::promise<void> done;
    ASSERT_TRUE(app->run_on_main_thread([&] { done.set_value(); }));
    done.get_future().wait();
    app->exit(7);
  });
  EXPECT_EQ(run.code, 7);
  EXPECT_TRUE(off_main_seen);
  EXPECT_TRUE(all_on_main);
  // The list needs no lock: only the main thread adds to it, and it is read here after the loop
  // has ended and the driver has been joined.
  ASSERT_EQ(seen.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(seen[i], i);
  // Ready comes first and Exit last, with at least one event between them.
  ASSERT_GE(run.run_events.size(), 3u);
  EXPECT_EQ(run.run_events.front(), RunEvent::Kind::Ready);
  EXPECT_EQ(run.run_events.back(), RunEvent::Kind::Exit);
}

TEST(Win32Loop, AnExitRequestTheHandlerPreventsKeepsTheLoopRunning) {
  NEED_DESKTOP();
  Builder b;
  auto built = build(std::move(b), test_context(), Options{});
  ASSERT_TRUE(built.has_value()) << built.error().text;
  App app = (*built)->handle();
  // Counted on the main thread alone and read after the loop, so a plain int is enough.
  int requests = 0;
  std::thread driver([app] {
    app->exit(3);  // prevented
    // Work that still gets run shows that the loop survived the prevented exit; without this wait
    // the second request could arrive before the first had been decided.
    std::promise<void> passed;
    (void)app->run_on_main_thread([&] { passed.set_value(); });
    passed.get_future().wait();
    app->exit(4);
  });
  int code = (*built)->run([&](App, const RunEvent& e) {
    // The counter goes up only for exit requests, because && stops before it on other events. The
    // first request is prevented and the second let through, so the run ends with 4 and not 3.
    if (e.kind() == RunEvent::Kind::ExitRequested && ++requests == 1) e.prevent_exit();
  });
  driver.join();
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(code, 4);
}

// One window is taken through its whole life: made hidden, its menu used, sized and moved in
// logical and then physical pixels, shown, maximised, hidden, refused a close and finally closed.
// The order matters, as each step starts from the state the one before it left.
TEST(Win32Window, ShowsHidesSizesInPhysicalPixelsAndReportsItsEvents) {
  NEED_DESKTOP();
  ShellRun run;
  // Guards the two lists, which the handlers fill on the main thread while the driver reads them.
  std::mutex m;
  std::vector<WindowEvent::Kind> events;
  std::atomic<int> refuse_close{1};
  std::vector<std::string> menu_clicks;
  run.builder.on_menu_event = [&](App, std::string_view id) {
    std::lock_guard lock(m);
    menu_clicks.emplace_back(id);
  };
  run.builder.on_window_event = [&](Window&, const WindowEvent& e) {
    {
      std::lock_guard lock(m);
      events.push_back(e.kind());
    }
    if (e.kind() == WindowEvent::Kind::CloseRequested && refuse_close) e.prevent_close();
  };
  run([&](App app) {
    WindowOptions o;
    o.label = "main";
    o.title = "Vornu shell test";
    // Made hidden, so the sizes and the menu can be checked before the window is first shown.
    o.visible = false;
    o.inner_size = Size{400, 300};
    o.always_on_top = true;
    auto reload = MenuItem::action("reload", "Reload", true, "Ctrl+R");
    o.menu = std::make_shared<Menu>(std::vector<std::shared_ptr<MenuItem>>{
        MenuItem::submenu("View", std::make_shared<Menu>(std::vector<std::shared_ptr<MenuItem>>{reload}))});
    auto w = app->create_window(o);
    ASSERT_TRUE(w.has_value()) << w.error();
    auto hwnd = static_cast<HWND>(native_window(**w));
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(app->window("main"), *w);
    // The label is the window's key within the application, so a second window with it is refused
    // and the first stays as it is.
    EXPECT_EQ(app->create_window(o).error(), "a window with label `main` already exists");
    EXPECT_EQ((*w)->is_visible().value(), false);
    EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    HMENU bar = GetMenu(hwnd);
    ASSERT_NE(bar, nullptr);
    HMENU view = GetSubMenu(bar, 0);
    ASSERT_NE(view, nullptr);
    // Command numbers are given out by the shell, so the test reads this one from the menu it
    // built.
    const UINT reload_id = GetMenuItemID(view, 0);
    auto label = [&] {
      // The entry is addressed by its position. Text and shortcut share one string with a tab
      // between them, which is how Windows sets the shortcut at the right edge.
      wchar_t text[64]{};
      GetMenuStringW(view, 0, text, 64, MF_BYPOSITION);
      return std::wstring(text);
    };
    EXPECT_EQ(label(), L"Reload\tCtrl+R");
    // The bar shows the entries as they are when it opens.
    reload->set_text("Reload page");
    reload->set_enabled(false);
    // The system sends this message when the bar is about to open. Sending waits until the main
    // thread has handled it, so the label can be read straight afterwards, where a posted message
    // would leave a race.
    SendMessageW(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
    EXPECT_EQ(label(), L"Reload page\tCtrl+R");
    EXPECT_TRUE(GetMenuState(view, 0, MF_BYPOSITION) & MF_GRAYED);
    // The command arrives although the entry is greyed, and the shell has to drop it. The check at
    // the end for exactly one "reload" would show it if it got through.
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(reload_id, 0), 0);  // disabled: nothing
    reload->set_enabled(true);
    SendMessageW(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(reload_id, 0), 0);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return !menu_clicks.empty();
    }));
    double scale = (*w)->scale_factor().value();
    auto inner = (*w)->inner_size().value();
    // At a scale of 1.25, 400 logical units are 500 pixels; one pixel of slack allows for
    // rounding.
    EXPECT_NEAR(inner.width, 400 * scale, 1);
    EXPECT_NEAR(inner.height, 300 * scale, 1);

    // Logical sizes and places are scaled by the window's monitor.
    ASSERT_TRUE((*w)->set_size(Size{300, 200}));
    inner = (*w)->inner_size().value();
    EXPECT_NEAR(inner.width, 300 * scale, 1);
    EXPECT_NEAR(inner.height, 200 * scale, 1);
    ASSERT_TRUE((*w)->set_position(Position{20, 30}));
    EXPECT_NEAR((*w)->outer_position().value().x, 20 * scale, 1);

    ASSERT_TRUE((*w)->show());
    EXPECT_TRUE(eventually([&] { return (*w)->is_visible().value_or(false); }));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    ASSERT_TRUE((*w)->set_inner_size_physical(Size{520, 330}));
    inner = (*w)->inner_size().value();
    // Physical sizes are not scaled, so they have to come back exactly, without the slack given
    // above.
    EXPECT_EQ(inner.width, 520);
    EXPECT_EQ(inner.height, 330);
    ASSERT_TRUE((*w)->set_outer_position(Position{40, 50}));
    auto at = (*w)->outer_position().value();
    EXPECT_EQ(at.x, 40);
    EXPECT_EQ(at.y, 50);
    auto outer = (*w)->outer_size().value();
    EXPECT_GT(outer.width, inner.width);  // the frame
    ASSERT_TRUE((*w)->maximize());
    // Maximising and the other changes of state are polled for, since they need not be complete
    // when the call returns.
    EXPECT_TRUE(eventually([&] { return (*w)->is_maximized().value_or(false); }));
    ASSERT_TRUE((*w)->unmaximize());
    EXPECT_TRUE(eventually([&] { return !(*w)->is_maximized().value_or(true); }));
    ASSERT_TRUE((*w)->hide());
    EXPECT_TRUE(eventually([&] { return !(*w)->is_visible().value_or(true); }));

    // The user's close: refused by the handler, the window stays; then allowed.
    ASSERT_TRUE((*w)->close());
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return std::count(events.begin(), events.end(), WindowEvent::Kind::CloseRequested) == 1;
    }));
    EXPECT_NE(app->window("main"), nullptr);
    refuse_close = 0;
    ASSERT_TRUE((*w)->close());
    EXPECT_TRUE(eventually([&] { return app->window("main") == nullptr; }));
    // The handle outlives the window: asking it afterwards gives an error, neither a value nor a
    // crash.
    EXPECT_FALSE((*w)->is_visible().has_value());  // gone
  });
  std::lock_guard lock(m);
  EXPECT_EQ(menu_clicks, std::vector<std::string>{"reload"});
  EXPECT_NE(std::find(events.begin(), events.end(), WindowEvent::Kind::Resized), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), WindowEvent::Kind::Moved), events.end());
  EXPECT_EQ(events.back(), WindowEvent::Kind::Destroyed);
  // The last window gone asks for the exit without a code.
  EXPECT_GE(std::count(run.run_events.begin(), run.run_events.end(), RunEvent::Kind::ExitRequested), 1);
}

// A filled 64 by 64 image in red, green, blue, alpha order. Each step of 4 bytes is one pixel, of
// which only red and alpha are set.
Icon square(std::uint8_t r) {
  Icon icon{std::vector<std::uint8_t>(64 * 64 * 4), 64, 64};
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) icon.rgba[i] = r, icon.rgba[i + 3] = 255;
  return icon;
}

// The clicks are played by posting to the tray's window the messages the notification area would
// send. What is tested is the way from those messages to the handlers, not the pointer.
TEST(Win32Tray, TheIconIsAddedItsMenuCommandReachesTheHandlerAndABalloonClickIsTheToastsActivation) {
  NEED_DESKTOP();
  ShellRun run;
  std::mutex m;
  std::vector<std::string> clicked;
  std::vector<TrayIconEvent> icon_events;
  run.builder.on_menu_event = [&](App, std::string_view id) {
    std::lock_guard lock(m);
    clicked.emplace_back(id);
  };
  run([&](App app) {
    auto start = MenuItem::action("tray-start", "Start recording");
    auto off = MenuItem::action("tray-off", "Not now", false);
    auto menu = std::make_shared<Menu>(std::vector<std::shared_ptr<MenuItem>>{off, MenuItem::separator(), start});
    TrayIconOptions o;
    o.id = "main";
    o.icon = square(200);
    o.tooltip = "Vornu";
    o.menu = menu;
    o.on_icon_event = [&](const TrayIconEvent& e) {
      // The pointer may pass over the icon meanwhile: its moves are not what this test sends.
      if (e.kind == TrayIconEvent::Kind::Move || e.kind == TrayIconEvent::Kind::Enter ||
          e.kind == TrayIconEvent::Kind::Leave)
        return;
      std::lock_guard lock(m);
      icon_events.push_back(e);
    };
    auto tray = app->create_tray_icon(o);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    // The id "main" is taken, so a second icon with it is an error.
    EXPECT_FALSE(app->create_tray_icon(o).has_value());
    ASSERT_TRUE(tray_icon_shown(app, "main")) << "Shell_NotifyIconW(NIM_ADD) failed";
    EXPECT_TRUE((*tray)->set_icon(square(10)));
    EXPECT_TRUE((*tray)->set_tooltip(std::string(300, 'x')));  // cut by the shell, no error
    // A 64 by 64 image needs 16,384 bytes; three are refused before they reach the system.
    EXPECT_FALSE((*tray)->set_icon(Icon{{1, 2, 3}, 64, 64}).has_value());

    auto hwnd = static_cast<HWND>(tray_window(app));
    // The callback messages carry this number in the high word of lParam and the event in the low
    // word. 0 means there is no such icon.
    const unsigned uid = tray_icon_number(app, "main");
    ASSERT_NE(uid, 0u);
    // Version 4 messages, as the notification area sends them for a click.
    PostMessageW(hwnd, tray_callback_message, 0, MAKELPARAM(WM_LBUTTONUP, uid));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return !icon_events.empty();
    }));
    // Enter or Space on the icon (the keyboard's click) and a double click.
    PostMessageW(hwnd, tray_callback_message, 0, MAKELPARAM(NIN_KEYSELECT, uid));
    PostMessageW(hwnd, tray_callback_message, 0, MAKELPARAM(WM_LBUTTONDBLCLK, uid));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return icon_events.size() >= 3;
    }));
    {
      std::lock_guard lock(m);
      // Exactly three: a click, a key press and a double click give one event each. The first two
      // must look alike, a left button going up.
      ASSERT_EQ(icon_events.size(), 3u);
      for (int i : {0, 1}) {
        EXPECT_EQ(icon_events[i].kind, TrayIconEvent::Kind::Click);
        EXPECT_EQ(icon_events[i].button, TrayIconEvent::Button::Left);
        EXPECT_EQ(icon_events[i].state, TrayIconEvent::ButtonState::Up);
      }
      EXPECT_EQ(icon_events[2].kind, TrayIconEvent::Kind::DoubleClick);
    }

    // The right click's menu opens; its items' commands are what a click on them sends.
    PostMessageW(hwnd, tray_callback_message, 0, MAKELPARAM(WM_CONTEXTMENU, uid));
    HWND popup = nullptr;
    // "#32768" is the class Windows gives its popup menus. They have no title, so the empty one
    // matches whichever is open.
    ASSERT_TRUE(eventually([&] { return (popup = find_own_window(L"#32768", L"")) != nullptr; }))
        << "the tray menu did not open";
    // Asks the popup's window for the menu it shows, so the entries are checked as the user sees
    // them and not as the test built them.
    auto shown = reinterpret_cast<HMENU>(SendMessageW(popup, 0x01E1 /* MN_GETHMENU */, 0, 0));
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(GetMenuItemCount(shown), 3);
    wchar_t text[64]{};
    GetMenuStringW(shown, 2, text, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), L"Start recording");
    EXPECT_TRUE(GetMenuState(shown, 0, MF_BYPOSITION) & MF_GRAYED);
    // The separator counts as an entry, so "Not now" is at 0 and "Start recording" at 2.
    UINT start_id = GetMenuItemID(shown, 2), off_id = GetMenuItemID(shown, 0);
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(off_id, 0), 0);  // disabled: nothing
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(start_id, 0), 0);
    // The posted commands do not close the popup as a real click would, so Escape does. The menu
    // has to be gone before the balloon is tried.
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return !clicked.empty();
    }));
    {
      std::lock_guard lock(m);
      EXPECT_EQ(clicked, std::vector<std::string>{"tray-start"});
    }
    EXPECT_TRUE(eventually([&] { return find_own_window(L"#32768", L"") == nullptr; }));

    std::atomic<bool> activated{false};
    // The toast's callback writes to a local of this lambda, which is why the test waits for it
    // before going on.
    auto shown_balloon = app->notifications().show_toast(Toast{"Vornu", "Recording saved", "open", [&] { activated = true; }});
    ASSERT_TRUE(shown_balloon.has_value()) << shown_balloon.error();
    PostMessageW(hwnd, tray_callback_message, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, uid));
    EXPECT_TRUE(eventually([&] { return activated.load(); }));
    EXPECT_TRUE(app->notifications().show("Vornu", std::string(400, 'y')).has_value());  // cut, shown
  });
}

TEST(Win32Tray, TheImageIsAveragedDownToTheAreasSizeWithoutDarkEdges) {
  // The left half is opaque red and the right half clear black, so a sharp edge runs between
  // columns 31 and 32.
  Icon half{std::vector<std::uint8_t>(64 * 64 * 4, 0), 64, 64};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 32; ++x) {
      auto* p = &half.rgba[(y * 64 + x) * 4];
      p[0] = 255, p[3] = 255;
    }
  // From 64 to 16 each new pixel stands for a block of 4 by 4. The edge at column 32 falls on 32 /
  // 4 = 8, so column 7 is wholly red, column 8 wholly clear, and nothing in between is mixed.
  auto small = scaled_down(half, 16);
  ASSERT_EQ(small.width, 16u);
  ASSERT_EQ(small.rgba.size(), 16u * 16 * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(small.rgba.begin(), small.rgba.begin() + 4), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(small.rgba[(7 * 16 + 7) * 4 + 3], 255);
  EXPECT_EQ(small.rgba[(7 * 16 + 8) * 4 + 3], 0);
  // One opaque red pixel among three clear black ones: a lighter red, not a darker one.
  Icon quarter{{255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 2};
  auto one = scaled_down(quarter, 1);
  // Alpha is the plain mean, 255 / 4 = 63.75, rounded to 64. The colour is weighted by alpha, so
  // the clear pixels have no say and red stays 255; an unweighted mean would give a dark 64.
  EXPECT_EQ(one.rgba, (std::vector<std::uint8_t>{255, 0, 0, 64}));
  // Already small enough, or not a valid image: unchanged.
  EXPECT_EQ(scaled_down(quarter, 4).width, 2u);
  // Two bytes cannot be a 2 by 2 image, which needs 16, so it comes back as it was and its pixels
  // are not read.
  EXPECT_EQ(scaled_down(Icon{{1, 2}, 2, 2}, 1).width, 2u);
}

TEST(Win32Monitors, TheDesktopsMonitorIsPrimaryAndHoldsTheWindowAndTheCursor) {
  NEED_DESKTOP();
  ShellRun run;
  run([&](App app) {
    auto all = app->monitors();
    ASSERT_TRUE(all.has_value());
    ASSERT_FALSE(all->empty());
    auto primary = app->primary_monitor();
    // Two layers: the outer one says whether the question could be answered, the inner one whether
    // there is such a monitor. Both are tested before the value is used.
    ASSERT_TRUE(primary.has_value() && primary->has_value());
    const Monitor& m = **primary;
    EXPECT_FALSE(m.name.empty());
    // Windows puts the primary monitor's top left corner at the origin of the desktop's
    // coordinates.
    EXPECT_EQ(m.area.position.x, 0);
    EXPECT_EQ(m.area.position.y, 0);
    EXPECT_EQ(m.area.size.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(m.area.size.height, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_LE(m.work_area.size.height, m.area.size.height);  // the taskbar's room
    EXPECT_GE(m.scale_factor, 1.0);
    auto at = app->monitor_from_point(Position{10, 10});
    ASSERT_TRUE(at.has_value() && at->has_value());
    EXPECT_EQ((*at)->name, m.name);
    auto nowhere = app->monitor_from_point(Position{-100000, -100000});
    // A point outside every monitor is a valid question with an empty answer, not an error.
    ASSERT_TRUE(nowhere.has_value());
    EXPECT_FALSE(nowhere->has_value());
    auto cursor = app->cursor_position();
    ASSERT_TRUE(cursor.has_value()) << cursor.error();
    WindowOptions o;
    o.label = "main";
    o.visible = false;
    o.position = Position{100, 100};
    auto w = app->create_window(o);
    ASSERT_TRUE(w.has_value());
    auto on = (*w)->current_monitor();
    ASSERT_TRUE(on.has_value() && on->has_value());
    EXPECT_EQ((*on)->name, m.name);
  });
}

TEST(Win32Tray, ANoticeNeedsATrayIcon) {
  NEED_DESKTOP();
  ShellRun run;
  run([&](App app) {
    // Balloons belong to a tray icon on Windows, and this run has made none, so the notice fails
    // with a text and does not vanish silently.
    auto r = app->notifications().show("Vornu", "text");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no tray icon to show the notice from");
  });
}

// The dialog this process shows with `title`, answered with the button `id`.
bool answer_dialog(const std::wstring& title, int id) {
  HWND dialog = nullptr;
  // "#32770" is the window class of dialogs. The dialog is opened by another thread, so it is
  // waited for; false means that it never came up.
  if (!eventually([&] { return (dialog = find_own_window(L"#32770", title)) != nullptr; })) return false;
  SendMessageW(dialog, TDM_CLICK_BUTTON, id, 0);
  return true;
}

TEST(Win32Dialogs, TheTaskDialogShowsBothButtonsAndAnswersWithTheOneClicked) {
  NEED_DESKTOP();
  ShellRun run;
  run([&](App app) {
    struct Case {
      int button;
      bool expected;
    };
    for (Case c : {Case{dialog_ok_id, true}, Case{dialog_cancel_id, false}}) {
      // The question blocks its caller until it is answered, so it is asked on a thread of its own
      // while this one plays the user.
      auto asked = std::async(std::launch::async, [&] {
        return app->dialogs().ask(MessageDialog{"Quit Vornu?", "A recording is running.", "Quit", "Keep recording"});
      });
      ASSERT_TRUE(answer_dialog(L"Quit Vornu?", c.button)) << "no dialog appeared";
      // A limited wait first, so that a dialog which ignores the button fails the test here and
      // does not hang it in get().
      ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(asked.get(), c.expected);
    }
  });
}

TEST(Win32Opener, ErrorsAreTextsForTheLog) {
  NEED_DESKTOP();
  Win32Opener opener;
  struct Case {
    std::string url;
    std::string expected_start;
  };
  // Just the start of each text is compared where the rest comes from the system and differs
  // between Windows and wine. The two forms refused by the opener itself are a bare path or word,
  // which is no URL, and a file URL, which has to go through open_path.
  for (const Case& c : {Case{"", "nothing to open"}, Case{"C:\\Windows\\notepad.exe", "cannot open C:\\Windows\\notepad.exe: not a URL"},
                        Case{"not a url", "cannot open not a url: not a URL"},
                        Case{"file:///C:/Windows/notepad.exe", "cannot open file:///C:/Windows/notepad.exe: a file is opened as a path"},
                        Case{"vornu-no-such-scheme:thing", "cannot open vornu-no-such-scheme:thing: "},
                        // A settings page is a URL: handed to the system (which has no handler under wine).
                        Case{"ms-settings:privacy-microphone", "cannot open ms-settings:privacy-microphone: "}}) {
    auto r = opener.open_url(c.url);
    // On Windows the settings page really opens, which is a success and leaves no error to check.
    if (r.has_value() && c.url.starts_with("ms-settings:") && !vornu::testing::under_wine()) continue;  // Windows has it
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.expected_start)) << r.error();
    if (c.url.starts_with("ms-settings:")) {
      EXPECT_EQ(r.error().find("not a URL"), std::string::npos);
    }
  }
  auto missing = opener.open_path(L"C:\\vornu-no-such-folder\\nothing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("cannot open C:\\vornu-no-such-folder\\nothing.txt: ")) << missing.error();
  // The system's error number has to be part of the text, since the wording alone depends on the
  // system's language.
  EXPECT_NE(missing.error().find("(os error "), std::string::npos) << missing.error();
}

// Stands in for a page engine that cannot start (the runtime is missing).
class MissingRuntime final : public WebviewEngine {
 public:
  void create(void*, WebviewOptions, WebviewEvents, Created done) override {
    // Answers before create returns, so the shell has to cope with a failure that arrives while
    // the window is still being made.
    done(std::unexpected(std::string("the WebView2 runtime is not installed")));
  }
  std::shared_ptr<platform::WebviewCookieStore> cookies() override { return nullptr; }
};

// Three ways to have no page engine lead to the same outcome: one notice for the whole application
// however many windows there are, and windows that can still be shown, asked for their address and
// used for cookies.
TEST(Win32Webview, WithoutAPageEngineTheUserIsToldOnceAndWindowsStillWork) {
  NEED_DESKTOP();
  struct Case {
    const char* name;
    std::shared_ptr<WebviewEngine> engine;  // null: WebView2, over a registry without it
    bool main_in_setup;  // made while the engine starts, as the program does
  };
  // An empty registry held in memory, so the search for the runtime finds nothing even on a
  // machine that has it. It is declared outside the loop because the runs keep a pointer to it.
  platform::MemoryRegistry no_runtime;
  for (const Case& c : {Case{"no WebView2 runtime", nullptr, true}, Case{"no WebView2 runtime, later windows", nullptr, false},
                        Case{"engine fails", std::make_shared<MissingRuntime>(), false}}) {
    SCOPED_TRACE(c.name);
    ShellRun run;
    run.options.engine = c.engine;
    run.options.webview_registry = &no_runtime;
    run.options.webview_missing.title = "Vornu webview test";
    auto make = [](App app, const char* label) -> Result<> {
      WindowOptions o;
      o.label = label;
      o.visible = false;
      auto w = app->create_window(o);
      if (!w) return std::unexpected(w.error());
      return {};
    };
    if (c.main_in_setup) run.builder.setup = [&](App app) { return make(app, "main"); };
    run([&](App app) {
      for (const char* label : {"main", "prompt"}) {
        // In the first case setup has already made "main", so only the missing windows are made
        // here and each case ends up with the same two.
        if (app->window(label)) continue;
        ASSERT_TRUE(make(app, label).has_value());
      }
      EXPECT_TRUE(eventually([&] { return webview_notices(app) == 1u; }));
      ASSERT_TRUE(eventually([] { return count_own_windows(L"#32770", L"Vornu webview test") == 1; }));
      // A second notice, for the other window, would need a moment to appear. The pause gives it
      // that moment, and the count is then taken again.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(count_own_windows(L"#32770", L"Vornu webview test"), 1);
      ASSERT_TRUE(answer_dialog(L"Vornu webview test", dialog_cancel_id));
      EXPECT_TRUE(eventually([] { return count_own_windows(L"#32770", L"Vornu webview test") == 0; }));
      // The window still knows the address it was meant to show, here the default page, although
      // nothing was loaded.
      EXPECT_EQ(app->window("main")->url().value().href(), "http://vornu.localhost/index.html");
      EXPECT_EQ(webview_notices(app), 1u);
      // The windows keep working without a page, and so do the cookies the program keeps itself.
      ASSERT_TRUE(app->window("prompt")->show().has_value());
      EXPECT_TRUE(eventually([&] { return app->window("prompt")->is_visible().value_or(false); }));
      ASSERT_TRUE(app->main_cookies()->cookies_for("http://vornu.localhost/").has_value());
    });
  }
}

// An engine whose pages the test plays: each page records what the shell asked of it, and the
// test fires the events the shell gave it.
class FakeEngine final : public WebviewEngine {
 public:
  struct Record {
    void* native = nullptr;
    WebviewOptions options;
    WebviewEvents events;
    std::vector<std::string> posted;
    std::vector<PixelRect> bounds;
    std::vector<bool> visible;
    int moved = 0;
    int focused = 0;
    bool closed = false;
  };
  // Refers to its record by index, and the record belongs to the engine. The test can therefore
  // still read what a page was told after the shell has closed and destroyed it.
  struct Page final : WebviewHost {
    Page(FakeEngine& e, std::size_t i) : engine(e), index(i) {}
    template <class F>
    Result<> note(F f) {
      // The shell calls from the main thread and the test reads from the driver, so each entry is
      // made under the engine's mutex.
      std::lock_guard lock(engine.m);
      f(engine.pages[index]);
      return {};
    }
    Result<> navigate(const url::Url&) override { return {}; }
    Result<> reload() override { return {}; }
    Result<> set_bounds(PixelRect r) override {
      return note([&](Record& p) { p.bounds.push_back(r); });
    }
    Result<> parent_moved() override {
      return note([](Record& p) { ++p.moved; });
    }
    Result<> set_visible(bool v) override {
      return note([&](Record& p) { p.visible.push_back(v); });
    }
    Result<> focus() override {
      return note([](Record& p) { ++p.focused; });
    }
    Result<> post_message(const std::string& text) override {
      return note([&](Record& p) { p.posted.push_back(text); });
    }
    Result<> eval(std::string) override { return {}; }
    Result<url::Url> url() const override {
      std::lock_guard lock(engine.m);
      return *url::Url::parse(engine.pages[index].options.url);
    }
    void close() override {
      (void)note([](Record& p) { p.closed = true; });
    }
    FakeEngine& engine;
    std::size_t index;
  };
  void create(void* hwnd, WebviewOptions o, WebviewEvents ev, Created done) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(m);
      // The index is the number of pages so far, taken under the same lock as the push. Pages are
      // therefore numbered in the order their windows were made.
      index = pages.size();
      pages.push_back(Record{hwnd, std::move(o), std::move(ev)});
    }
    // Called after the lock is released: the shell may set bounds or visibility from inside this
    // callback, and those calls take the same mutex, which cannot be locked twice by one thread.
    done(std::unique_ptr<WebviewHost>(std::make_unique<Page>(*this, index)));
  }
  std::shared_ptr<platform::WebviewCookieStore> cookies() override { return cookie_store; }
  std::size_t count() {
    std::lock_guard lock(m);
    return pages.size();
  }
  // A copy of what page `i` recorded so far.
  Record page(std::size_t i) {
    // Returned by value, so the caller can look at it at leisure while the shell goes on writing
    // to the original.
    std::lock_guard lock(m);
    return pages.at(i);
  }
  std::vector<std::string> posted_now(std::size_t i = 0) { return page(i).posted; }
  // Fires one of page `i`'s events on the main thread and waits for what it answered.
  template <class F>
  auto fire(const App& app, std::size_t i, F f) {
    // Works on a copy of the events, so the engine's mutex is free while the handler runs and may
    // post to a page. The promise carries the handler's answer back, which is why each function
    // given to this has to return a value, even if it is just true.
    WebviewEvents ev = page(i).events;
    std::promise<decltype(f(ev))> result;
    (void)app->run_on_main_thread([&] { result.set_value(f(ev)); });
    auto value = result.get_future().get();
    // What the handlers post to pages goes through the loop: one more turn of it.
    std::promise<void> turned;
    (void)app->run_on_main_thread([&] { turned.set_value(); });
    turned.get_future().wait();
    return value;
  }

  std::mutex m;
  std::deque<Record> pages;
  std::shared_ptr<platform::WebviewCookieStore> cookie_store;
};

TEST(Win32Webview, PageMessagesAreInvokeCallsCheckedAgainstTheSendersAddress) {
  NEED_DESKTOP();
  auto engine = std::make_shared<FakeEngine>();
  ShellRun run;
  run.options.engine = engine;
  // Grants a command to local pages in the window "main" only. The cases below break one of these
  // conditions at a time.
  Grant local;
  local.local = true;
  local.windows = {"main"};
  run.context.acl.add_grant("local_ping", local);
  run.context.acl.add_grant("local_stream", local);
  run.context.acl.add_grant("local_unhandled", local);
  std::atomic<int> handled{0};
  run.builder.invoke_handler = [&](Invoke& call) {
    // False means "not my command", which the shell turns into the "not found" answer. It is
    // returned before the counter, so this call is not counted as handled.
    if (call.command == "local_unhandled") return false;
    ++handled;
    if (call.command == "local_stream") {
      // Turns the argument "__CHANNEL__:9" into a channel with the number 9. A malformed value
      // gives an error whose text is passed on to the page.
      auto channel = call.channel("onEvent");
      if (!channel) {
        call.reply->reject(channel.error());
        return true;
      }
      (void)(*channel)->send(json::Value("first"));
      (void)(*channel)->send(json::Value("second"));
    }
    // Echoes the arguments as a string of JSON, so the expected answers show them with their
    // quotes escaped.
    call.reply->resolve(json::Value(call.args ? json::write(*call.args, json::Layout::Compact) : std::string()));
    return true;
  };
  run([&](App app) {
    WindowOptions o;
    o.label = "main";
    o.visible = true;
    o.inner_size = Size{300, 200};
    auto w = app->create_window(o);
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(webview_notices(app), 0u);
    {
      auto p = engine->page(0);
      EXPECT_EQ(p.native, native_window(**w));
      EXPECT_EQ(p.options.url, "http://vornu.localhost/index.html");
      ASSERT_FALSE(p.bounds.empty());
      EXPECT_GT(p.bounds.back().width, 0);  // fitted to the client area
    }
    auto page = url::Url::parse("http://vornu.localhost/index.html").value();
    auto remote = url::Url::parse("https://evil.example/").value();
    struct Case {
      const char* what;
      url::Url source;
      std::string message;
      std::vector<std::string> answers;  // what the page gets, in order
    };
    // The order of the checks shows in the answers: a message that is not JSON, has no id or is
    // too large gets none at all. Then the sender and the grant are checked, and only after that
    // is the handler asked. The channel case pins the order too: both stream messages, numbered
    // from 0, come before the call's own answer.
    const std::vector<Case> cases = {
        {"allowed", page, R"({"id":1,"cmd":"local_ping","args":{"a":1}})", {R"({"id":1,"ok":"{\"a\":1}"})"}},
        {"another origin", remote, R"({"id":2,"cmd":"local_ping","args":{}})",
         {R"({"id":2,"err":"Command local_ping not allowed by ACL"})"}},
        {"no grant", page, R"({"id":3,"cmd":"local_secret","args":{}})",
         {R"({"id":3,"err":"Command local_secret not allowed by ACL"})"}},
        {"no handler", page, R"({"id":4,"cmd":"local_unhandled"})", {R"({"id":4,"err":"Command local_unhandled not found"})"}},
        {"channel", page, R"({"id":5,"cmd":"local_stream","args":{"onEvent":"__CHANNEL__:9"}})",
         {R"({"channel":9,"index":0,"message":"first"})", R"({"channel":9,"index":1,"message":"second"})",
          R"({"id":5,"ok":"{\"onEvent\":\"__CHANNEL__:9\"}"})"}},
        {"bad channel", page, R"({"id":6,"cmd":"local_stream","args":{"onEvent":"nine"}})",
         {R"({"id":6,"err":"invalid args `onEvent` for command `local_stream`: invalid channel value `nine`, expected a string in the `__CHANNEL__:ID` format"})"}},
        {"not JSON", page, "{", {}},
        {"no id", page, R"({"cmd":"local_ping"})", {}},
        {"too large", page, R"({"id":7,"cmd":"local_ping","args":{"pad":")" + std::string(9u << 20, 'x') + R"("}})", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Posts pile up over the cases, so each case compares only what was added after this count.
      // fire waits one more turn of the loop, which lets queued answers arrive before they are
      // read.
      auto before = engine->posted_now().size();
      engine->fire(app, 0, [&](const WebviewEvents& ev) {
        ev.on_message(c.source, c.message);
        return true;
      });
      auto posted = engine->posted_now();
      std::vector<std::string> answers(posted.begin() + static_cast<std::ptrdiff_t>(before), posted.end());
      EXPECT_EQ(answers, c.answers);
    }
    EXPECT_EQ(handled, 3);  // the allowed calls only: ping, the stream and the bad channel
  });
}

// The client area in physical pixels, read on the main thread.
PixelRect client_of(const App& app, HWND hwnd) {
  // The lambda refers to locals of this function, which stay alive because get() waits until it
  // has run.
  std::promise<PixelRect> r;
  (void)app->run_on_main_thread([&] {
    RECT c{};
    GetClientRect(hwnd, &c);
    r.set_value(PixelRect{0, 0, c.right - c.left, c.bottom - c.top});
  });
  return r.get_future().get();
}

bool same_rect(const PixelRect& a, const PixelRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Two windows share one engine, and page 0 belongs to "main" and page 1 to "prompt" throughout.
// After each action the page concerned is checked, and in several places also that the other one
// was left alone.
TEST(Win32Webview, EachWindowHasOneWebviewThatFollowsItAndAnswersGoToTheSendingPageOnly) {
  NEED_DESKTOP();
  auto engine = std::make_shared<FakeEngine>();
  auto jar = std::make_shared<platform::MemoryWebviewCookies>();
  // A value that only this store has, so finding it later proves that the application reads the
  // engine's cookies and not a store of its own.
  jar->set_cookies({{"session", "from-the-engine"}});
  engine->cookie_store = jar;
  ShellRun run;
  run.options.engine = engine;
  run.context.content_security_policy = "default-src 'self'";
  Grant local;
  local.local = true;
  local.windows = {"main", "prompt"};
  run.context.acl.add_grant("local_ping", local);
  run.builder.invoke_handler = [](Invoke& call) {
    // Answers with the label of the calling window, so an answer that went to the wrong page would
    // be seen by its content.
    call.reply->resolve(json::Value(call.window ? call.window->label() : std::string()));
    return true;
  };
  std::mutex m;
  std::vector<std::string> opened;  // what the main window's policy sent to the browser
  std::vector<std::string> new_windows;
  run([&](App app) {
    WindowOptions o;
    o.label = "main";
    o.url = "http://vornu.localhost/main.html";
    o.visible = true;
    o.inner_size = Size{320, 240};
    o.init_script = InitScript{"window.bridge = 1;", true};
    // As the program's main window does: its own origin stays, another opens in the browser.
    o.on_navigation = [&](const url::Url& to) {
      if (to.origin().serialize() == "http://vornu.localhost") return true;
      std::lock_guard lock(m);
      opened.push_back(to.href());
      return false;
    };
    o.on_new_window = [&](const url::Url& to, const NewWindowFeatures&) {
      std::lock_guard lock(m);
      new_windows.push_back(to.href());
      return false;
    };
    auto main = app->create_window(o);
    ASSERT_TRUE(main.has_value()) << main.error();
    WindowOptions p;
    p.label = "prompt";
    // A bare file name is resolved against the application's own address and reaches the engine as
    // a full URL.
    p.url = "prompt.html";
    p.visible = false;
    auto prompt = app->create_window(p);
    ASSERT_TRUE(prompt.has_value()) << prompt.error();
    HWND hwnd = static_cast<HWND>(native_window(**main));

    ASSERT_EQ(engine->count(), 2u) << "one webview per window";
    EXPECT_EQ(webview_notices(app), 0u);
    {
      auto first = engine->page(0);
      EXPECT_EQ(first.native, hwnd);
      EXPECT_EQ(first.options.url, "http://vornu.localhost/main.html");
      ASSERT_TRUE(first.options.init_script.has_value());
      EXPECT_EQ(first.options.init_script->text, "window.bridge = 1;");
      EXPECT_TRUE(first.options.init_script->top_frame_only);
      EXPECT_EQ(first.options.content_security_policy, "default-src 'self'");
      ASSERT_FALSE(first.visible.empty());
      EXPECT_TRUE(first.visible.back());
      ASSERT_FALSE(first.bounds.empty());
      EXPECT_TRUE(same_rect(first.bounds.back(), client_of(app, hwnd)));
      auto second = engine->page(1);
      EXPECT_EQ(second.native, native_window(**prompt));
      EXPECT_EQ(second.options.url, "http://vornu.localhost/prompt.html");
      EXPECT_FALSE(second.options.init_script.has_value());
      ASSERT_FALSE(second.visible.empty());
      EXPECT_FALSE(second.visible.back()) << "a hidden window's page is hidden too";
    }

    // The main webview's cookies are the engine's, read from another thread.
    auto cookies = app->main_cookies()->cookies_for("http://vornu.localhost/");
    ASSERT_TRUE(cookies.has_value());
    ASSERT_EQ(cookies->size(), 1u);
    EXPECT_EQ((*cookies)[0].value, "from-the-engine");

    // Resizing, a new monitor scale and moving the window reach the webview.
    ASSERT_TRUE((*main)->set_inner_size_physical(Size{420, 310}).has_value());
    EXPECT_TRUE(eventually([&] { return same_rect(engine->page(0).bounds.back(), PixelRect{0, 0, 420, 310}); }));
    // The second round suggests the size the window already has. No resize follows from that, yet
    // the webview must be fitted again, which is why the number of bounds is compared as well as
    // the last one.
    for (int grow : {60, 0}) {  // the system's suggested rectangle: larger, then the size it has
      SCOPED_TRACE(grow);
      auto before = engine->page(0).bounds.size();
      std::promise<void> sent;
      (void)app->run_on_main_thread([&] {
        RECT r{};
        GetWindowRect(hwnd, &r);
        r.right += grow;
        r.bottom += grow;
        // 144 is 150 percent of the usual 96 dots per inch. lParam points at a local rectangle, so
        // the message is sent and not posted: it has to be handled before the rectangle goes away.
        SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&r));
        sent.set_value();
      });
      sent.get_future().wait();
      auto after = engine->page(0);
      EXPECT_GT(after.bounds.size(), before);
      EXPECT_TRUE(same_rect(after.bounds.back(), client_of(app, hwnd)));
    }
    int moved = engine->page(0).moved;
    ASSERT_TRUE((*main)->set_outer_position(Position{40, 50}).has_value());
    EXPECT_TRUE(eventually([&] { return engine->page(0).moved > moved; }));
    // Moving one window must not reach the other window's page.
    EXPECT_EQ(engine->page(1).moved, 0);

    // Hiding, showing and focusing the window do the same to its page.
    ASSERT_TRUE((*main)->hide().has_value());
    EXPECT_TRUE(eventually([&] { return engine->page(0).visible.back() == false; }));
    ASSERT_TRUE((*main)->show().has_value());
    EXPECT_TRUE(eventually([&] { return engine->page(0).visible.back() == true; }));
    int focused = engine->page(0).focused;
    ASSERT_TRUE((*main)->set_focus().has_value());
    EXPECT_TRUE(eventually([&] { return engine->page(0).focused > focused; }));

    // A page's call is answered to that page, never to the other window's.
    auto page = url::Url::parse("http://vornu.localhost/main.html").value();
    // Fired on the page of "prompt" first, while page 0 has had no posts at all, so any stray
    // answer there would show at once.
    engine->fire(app, 1, [&](const WebviewEvents& ev) {
      ev.on_message(page, R"({"id":1,"cmd":"local_ping"})");
      return true;
    });
    EXPECT_EQ(engine->posted_now(1), std::vector<std::string>{R"({"id":1,"ok":"prompt"})"});
    EXPECT_TRUE(engine->posted_now(0).empty());
    engine->fire(app, 0, [&](const WebviewEvents& ev) {
      ev.on_message(page, R"({"id":2,"cmd":"local_ping"})");
      return true;
    });
    EXPECT_EQ(engine->posted_now(0), std::vector<std::string>{R"({"id":2,"ok":"main"})"});
    EXPECT_EQ(engine->posted_now(1).size(), 1u);

    // Navigations and new windows go through the window's own handlers.
    auto remote = url::Url::parse("https://elsewhere.example/doc").value();
    auto other_page = url::Url::parse("http://vornu.localhost/other.html").value();
    // The engine gets the window's own verdict: false stops the navigation, and the handler has by
    // then noted the address for the browser. A page of the same origin is let through and not
    // noted.
    EXPECT_FALSE(engine->fire(app, 0, [&](const WebviewEvents& ev) { return ev.on_navigation_starting(remote); }));
    EXPECT_TRUE(engine->fire(app, 0, [&](const WebviewEvents& ev) { return ev.on_navigation_starting(other_page); }));
    EXPECT_FALSE(engine->fire(app, 0, [&](const WebviewEvents& ev) { return ev.on_new_window(remote, {}); }));
    {
      std::lock_guard lock(m);
      EXPECT_EQ(opened, std::vector<std::string>{"https://elsewhere.example/doc"});
      EXPECT_EQ(new_windows, std::vector<std::string>{"https://elsewhere.example/doc"});
    }

    // Destroying a window closes its webview alone; its page's late events do nothing.
    ASSERT_TRUE((*main)->destroy().has_value());
    EXPECT_TRUE(eventually([&] { return engine->page(0).closed; }));
    EXPECT_FALSE(engine->page(1).closed);
    engine->fire(app, 0, [&](const WebviewEvents& ev) {
      ev.on_message(page, R"({"id":3,"cmd":"local_ping"})");
      return true;
    });
    // The count stays at 1, the answer from before the window was destroyed, so the late call was
    // dropped. No page was added either.
    EXPECT_EQ(engine->posted_now(0).size(), 1u);
    EXPECT_EQ(engine->count(), 2u);
  });
}

TEST(Win32Tray, AnExplorerRestartsTaskbarCreatedAddsTheIconAgain) {
  NEED_DESKTOP();
  ShellRun run;
  run([&](App app) {
    TrayIconOptions o;
    o.id = "main";
    o.icon = square(90);
    o.tooltip = "Vornu";
    ASSERT_TRUE(app->create_tray_icon(o).has_value());
    auto hwnd = static_cast<HWND>(tray_window(app));
    const unsigned uid = tray_icon_number(app, "main");
    // Changing an icon fails when the notification area does not have it, so this doubles as a
    // test for its presence. It sets the tip the icon already has, which leaves it as it was.
    auto exists = [&] {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = hwnd;
      nid.uID = uid;
      nid.uFlags = NIF_TIP;
      wcscpy(nid.szTip, L"Vornu");
      return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
    };
    ASSERT_TRUE(exists());
    // What a new Explorer has: no icon of ours, until we add it again.
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = hwnd;
    gone.uID = uid;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    // Makes sure that the icon is really gone; otherwise the check after the message would succeed
    // without the shell having done anything.
    ASSERT_FALSE(exists());
    // The name gives the same message number in every process. A new Explorer broadcasts it, while
    // here it goes to the tray's window alone, so other programs on the desktop are not disturbed.
    PostMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(eventually(exists));
    EXPECT_TRUE(tray_icon_shown(app, "main"));
  });
}

TEST(Win32Resources, TheProgramIconIsReadAtTheLargeIconSizeWithItsAlpha) {
  NEED_DESKTOP();
  auto icon = platform::program_icon();
  ASSERT_TRUE(icon.has_value()) << icon.error();
  EXPECT_EQ(int(icon->width), GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(int(icon->height), GetSystemMetrics(SM_CYICON));
  ASSERT_EQ(icon->rgba.size(), std::size_t(icon->width) * icon->height * 4);
  // Points at the four bytes of one pixel: rows follow each other without padding, so pixel (x, y)
  // starts at (y * width + x) * 4.
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &icon->rgba[(std::size_t(y) * icon->width + x) * 4]; };
  EXPECT_EQ(at(0, 0)[3], 0);  // the rounded corner
  // The middle of the third row from the bottom, a place inside the square's lower edge.
  const auto* middle = at(icon->width / 2, icon->height - 3);
  EXPECT_EQ(middle[3], 255);
  // The purple square, in red-green-blue order.
  EXPECT_GT(middle[2], middle[1]);
  EXPECT_GT(middle[0], middle[1]);
}

// ---- The program itself.

std::optional<std::wstring> program_path() {
  wchar_t buffer[1024];
  DWORD n = GetEnvironmentVariableW(L"VORNU_PROGRAM", buffer, 1024);
  // 0 means the variable is not set; a result of 1024 or more is the size that would have been
  // needed, with no usable path in the buffer. Both count as no program given.
  if (n == 0 || n >= 1024) return std::nullopt;
  return std::wstring(buffer, n);
}

// Owns a started program. A test that fails half way leaves through the destructor, which ends the
// program if it is still running, so no instance stays behind to answer the next run.
struct Process {
  PROCESS_INFORMATION pi{};
  bool start(const std::wstring& exe, const std::wstring& args) {
    // CreateProcessW may write to its command line, so it needs this string's own buffer. The
    // program's path is quoted because it may contain spaces.
    std::wstring line = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
  }
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    // No value means that the program has not ended within the limit; a limit of 0 merely asks
    // whether it is still running.
    if (WaitForSingleObject(pi.hProcess, DWORD(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return code;
  }
  ~Process() {
    if (pi.hProcess) {
      if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

// The tray window of another process.
HWND tray_window_of(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } s{pid};
  // Unlike the search for this process's own windows, this one does not ask for visibility: the
  // tray's window only receives messages. Returning FALSE ends the search at the first match.
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[64]{};
        GetClassNameW(hwnd, cls, 64);
        if (owner == s->pid && std::wstring(cls) == L"VornuTray") {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::string program_log() {
  PWSTR base = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base))) return {};
  std::filesystem::path p = std::filesystem::path(base) / L"com.kestranlabs.vornu" / L"logs" / L"app.log";
  // The path returned by the system has to be freed by the caller, and it has been copied by now.
  // A log that does not exist yet reads as empty.
  CoTaskMemFree(base);
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built program twice as a user would. The second start finds the first one, hands over
// the link and ends with 0, while the first goes on and logs the link. Steps that depend on
// starting a whole process get long limits.
TEST(Win32Program, StartsIntoTheTrayAndASecondStartHandsItsLinkOverAndEnds) {
  NEED_DESKTOP();
  auto exe = program_path();
  if (!exe) GTEST_SKIP() << "VORNU_PROGRAM does not name vornu.exe";
  // Started programs inherit this environment, so it has to be set before the first start.
  SetEnvironmentVariableW(L"VORNU_SERVER_URL_OVERRIDE", L"http://127.0.0.1:9");
  // Only this run's lines count.
  const std::size_t earlier = program_log().size();
  auto logged = [earlier](std::string_view text) {
    auto log = program_log();
    // Searches from where the log ended before this run, so the same text from an earlier run
    // cannot satisfy the test.
    return log.size() > earlier && log.find(text, earlier) != std::string::npos;
  };
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\vornu");  // what an earlier run left
  Process first;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.start(*exe, L"")) << "cannot start " << system::narrow(*exe);
  HWND tray = nullptr;
  ASSERT_TRUE(eventually([&] { return (tray = tray_window_of(first.pi.dwProcessId)) != nullptr; }, 60s))
      << "the program made no tray window";
  // Setup registered the link scheme for this user, with this program as its handler.
  wchar_t command[1024]{};
  auto read_command = [&] {
    // The size goes in as the room in the buffer and comes back as the length read, so it is set
    // anew for each try of the polling.
    DWORD bytes = sizeof command;
    return RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\vornu\\shell\\open\\command", nullptr, RRF_RT_REG_SZ,
                        nullptr, command, &bytes) == ERROR_SUCCESS &&
           std::wstring(command).find(*exe) != std::wstring::npos;
  };
  ASSERT_TRUE(eventually(read_command, 30s)) << program_log();
  // The tray icon is made a few steps of setup after the link scheme.
  auto to_setup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("start to the link scheme's registration: %lld ms\n", static_cast<long long>(to_setup.count()));
  // Both parts are in quotes: the program's path may hold spaces, and the link in place of %1 must
  // arrive as a single argument.
  EXPECT_EQ(std::wstring(command), L"\"" + *exe + L"\" \"%1\"");

  Process second;
  ASSERT_TRUE(second.start(*exe, L"vornu://auth?code=c&state=s"));
  auto code = second.wait(60s);
  ASSERT_TRUE(code.has_value()) << "the second start did not end";
  EXPECT_EQ(*code, 0u);
  // Only the second start may end; the first one is the instance that took the link and is needed
  // for the rest of the test.
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first instance ended";
  EXPECT_TRUE(eventually([&] { return logged("deep link"); }, 20s)) << program_log();

  // The session's end is the system's quit: the program ends by itself, with 0.
  PostMessageW(tray, WM_ENDSESSION, TRUE, 0);
  auto ended = first.wait(60s);
  ASSERT_TRUE(ended.has_value()) << "the program did not end";
  EXPECT_EQ(*ended, 0u);
}

// ---- The updater's installer start.
//
// The parent runs a child of this program that installs an update whose "installer" is a copy
// of this program; started as the installer (its name and "/P"), the copy writes its command
// line where the child's folder is and ends at once.

const bool acting_as_installer = [] {
  // Runs while the program's globals are being set up, before the test framework starts. A copy
  // started as the installer therefore never gets to run a test.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // Both the name and at least one argument are required, so a normal run of the test program,
  // which does not have such a name, passes on.
  bool installer = argv && argc >= 2 && std::filesystem::path(argv[0]).filename().wstring().starts_with(L"vornu-") &&
                   std::filesystem::path(argv[0]).filename().wstring().ends_with(L"-setup.exe");
  if (installer) {
    wchar_t dir[1024]{};
    if (GetEnvironmentVariableW(L"VORNU_UPDATER_CHILD", dir, 1024) > 0) {
      std::wstring args;
      // Joins the arguments without the program's name, with single spaces between them, so a lone
      // "/P" is written as just that.
      for (int i = 1; i < argc; ++i) args += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
      std::ofstream(std::filesystem::path(dir) / L"installer-args.txt") << system::narrow(args);
    }
    // Ends the process here and now: returning would go on to the tests, and with them to another
    // installer start.
    ExitProcess(0);
  }
  if (argv) LocalFree(argv);
  return false;
}();

// The test program's own file serves as the update package: it is a real executable that can be
// started, and the code above makes it behave as an installer.
std::string own_bytes() {
  std::ifstream in(system::executable_path().value(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Disabled so that an ordinary run leaves it out, because success here means that the process
// ends. The test below starts it in a process of its own, and the variable, which names the folder
// to work in, tells it that this was done.
TEST(Win32Updater, DISABLED_Child) {
  wchar_t dir[1024]{};
  if (GetEnvironmentVariableW(L"VORNU_UPDATER_CHILD", dir, 1024) == 0) GTEST_SKIP() << "run by the test below only";
  testing::MinisignSigner signer;
  rt::Runtime runtime;
  ShellRun run;
  run.options.runtime = &runtime;
  // Puts the application's local data into the parent's temporary folder, where the parent can
  // find the installer afterwards.
  run.options.local_data_base = dir;
  // The public key of the signer made above goes into the updater's settings, so packages signed
  // by it in this test pass the check. The install mode "passive" is what becomes "/P" on the
  // installer's command line.
  run.context.plugins = json::parse(R"({"updater":{"endpoints":["https://updates.invalid/latest.json"],"pubkey":")" +
                                    signer.public_key_config() + R"(","windows":{"installMode":"passive"}}})")
                            .value();
  auto built = build(std::move(run.builder), std::move(run.context), std::move(run.options));
  ASSERT_TRUE(built.has_value()) << built.error().text;
  App app = (*built)->handle();
  auto builder = app->updater().builder();
  ASSERT_TRUE(builder.has_value()) << builder.error();
  auto updater = (*builder)->build();
  ASSERT_TRUE(updater.has_value()) << updater.error();
  std::string bytes = own_bytes();
  // The signature covers these exact bytes and the version, and the last part of the address
  // becomes the installer's file name.
  Update update{"0.5.0", "https://updates.invalid/vornu-0.5.0-setup.exe", signer.sign_update_base64(bytes, "0.5.0"), {}};
  // A package whose signature does not match is never started.
  std::string other = bytes + "x";
  auto refused = (*updater)->install(update, other);
  ASSERT_FALSE(refused.has_value());
  auto r = (*updater)->install(update, bytes);
  // A successful install ends the process with 0 and never comes back, so reaching this line is a
  // failure whatever the result says.
  FAIL() << "the install returned: " << (r ? std::string("success") : r.error());
}

TEST(Win32Updater, TheInstallerIsStartedPassiveAndTheProgramEndsWithZero) {
  NEED_DESKTOP();
  vornu::testing::WideTempDir dir;
  int code =
      vornu::testing::run_self_test("Win32Updater.DISABLED_Child", {{L"VORNU_UPDATER_CHILD", system::path_to_utf8(dir.path)}});
  // Cleared in the parent too, so that nothing started later from here takes itself for the child.
  SetEnvironmentVariableW(L"VORNU_UPDATER_CHILD", nullptr);
  // -1 and 98 are the helper's own results for a child that did not start or did not end. They are
  // ruled out first to give a clearer message than a wrong exit code.
  ASSERT_NE(code, -1) << "the child did not start";
  ASSERT_NE(code, 98) << "the child did not end";
  EXPECT_EQ(code, 0);
  // The path is made of the local data folder, the application's identifier, "updates" and the
  // file name from the update's address.
  auto installer = dir.path / L"com.example.win32-shell-test" / L"updates" / L"vornu-0.5.0-setup.exe";
  EXPECT_TRUE(std::filesystem::exists(installer));
  auto args_file = dir.path / L"installer-args.txt";
  // The installer runs on its own after the child has ended, so its file may appear later than the
  // child's exit code.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(args_file); }, 30s)) << "the installer was not started";
  std::ifstream in(args_file);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "/P");
}

}  // namespace
}  // namespace vornu::shell::win32

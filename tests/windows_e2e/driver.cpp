// Drives vornu.exe from outside under wine, as a user's clicks and the system would:
//   driver put-key TARGET USER KEY        the API key in Credential Manager, as the program keeps it
//   driver start EXE SECONDS              starts the program, waits for its tray window, prints the time
//   driver menu UP|DOWN COUNT SECONDS     opens the tray menu as a right click does and picks the
//                                         COUNT-th item from the bottom (UP) or the top (DOWN) with the
//                                         keyboard, so the menu itself sends its command
//   driver dialog TITLE TEXT BUTTON SECONDS   waits for a dialog of the program with TITLE whose texts
//                                         hold TEXT and clicks BUTTON ("ok" or "cancel")
//   driver dialogs TITLE TEXT             prints how many such dialogs are open
//   driver pid                            prints the program's process id (its tray window's)
//   driver wait-exit PID SECONDS          waits until that process has ended, prints its exit code
// Every wait is bounded; a failure prints why and ends with 1.
#include <windows.h>
#include <commctrl.h>
#include <wincred.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;

constexpr UINT kTrayCallback = 0x8000 + 3;  // the shell's tray callback message (WM_APP + 3)
constexpr int kOkId = 1001, kCancelId = 1002;  // the task dialog's two buttons

std::wstring widen(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

template <class F>
bool wait_for(F f, double seconds) {
  auto end = clk::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (clk::now() < end) {
    if (f()) return true;
    Sleep(50);
  }
  return f();
}

std::wstring class_of(HWND h) {
  wchar_t c[64]{};
  GetClassNameW(h, c, 64);
  return c;
}

std::wstring title_of(HWND h) {
  wchar_t t[512]{};
  GetWindowTextW(h, t, 512);
  return t;
}

// The top-level windows of class `cls` (of process `pid` when not 0).
template <class F>
void each_window(const wchar_t* cls, DWORD pid, F f) {
  struct S {
    const wchar_t* cls;
    DWORD pid;
    F* f;
  } s{cls, pid, &f};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<S*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if ((s->pid == 0 || owner == s->pid) && class_of(h) == s->cls) (*s->f)(h, owner);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
}

HWND tray_window(DWORD* pid = nullptr) {
  HWND found = nullptr;
  each_window(L"VornuTray", 0, [&](HWND h, DWORD owner) {
    found = h;
    if (pid) *pid = owner;
  });
  return found;
}

// Every text of a dialog and its children (a task dialog keeps its texts in child controls).
std::wstring texts_of(HWND dialog) {
  std::wstring all = title_of(dialog);
  EnumChildWindows(
      dialog,
      [](HWND h, LPARAM p) -> BOOL {
        *reinterpret_cast<std::wstring*>(p) += L"\n" + title_of(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

int count_dialogs(DWORD pid, const std::wstring& title, const std::wstring& text, HWND* last = nullptr) {
  int n = 0;
  each_window(L"#32770", pid, [&](HWND h, DWORD) {
    if (IsWindowVisible(h) && title_of(h) == title && texts_of(h).find(text) != std::wstring::npos) {
      ++n;
      if (last) *last = h;
    }
  });
  return n;
}

int fail(const char* what) {
  std::fprintf(stderr, "driver: %s\n", what);
  return 1;
}

int put_key(const char* target, const char* user, const char* key) {
  std::wstring t = widen(target), u = widen(user), k = widen(key);
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = t.data();
  c.UserName = u.data();
  c.CredentialBlob = reinterpret_cast<LPBYTE>(k.data());
  c.CredentialBlobSize = static_cast<DWORD>(k.size() * sizeof(wchar_t));
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&c, 0)) {
    std::fprintf(stderr, "driver: CredWriteW failed (os error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}

int start(const char* exe, double seconds) {
  std::wstring cmd = L"\"" + widen(exe) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  auto t0 = clk::now();
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "driver: cannot start %s (os error %lu)\n", exe, GetLastError());
    return 1;
  }
  DWORD owner = 0;
  bool up = wait_for([&] { return tray_window(&owner) && owner == pi.dwProcessId; }, seconds);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
  if (!up) return fail("the program made no tray window in time");
  std::printf("tray window after %lld ms\n", static_cast<long long>(ms));
  return 0;
}

int menu(bool from_bottom, int count, double seconds) {
  DWORD pid = 0;
  HWND tray = tray_window(&pid);
  if (!tray) return fail("no tray window");
  // What the notification area sends for a right click on the program's first icon (version 4:
  // the anchor in wParam, the event and the icon's number in lParam).
  RECT screen{};
  GetWindowRect(GetDesktopWindow(), &screen);
  PostMessageW(tray, kTrayCallback, MAKEWPARAM(screen.right - 40, screen.bottom - 20), MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND popup = nullptr;
  if (!wait_for(
          [&] {
            each_window(L"#32768", pid, [&](HWND h, DWORD) {
              if (IsWindowVisible(h)) popup = h;
            });
            return popup != nullptr;
          },
          seconds))
    return fail("the tray menu did not open");
  for (int i = 0; i < count; ++i) PostMessageW(popup, WM_KEYDOWN, from_bottom ? VK_UP : VK_DOWN, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  if (!wait_for([&] { return !IsWindow(popup) || !IsWindowVisible(popup); }, seconds))
    return fail("the tray menu stayed open");
  return 0;
}

int dialog(const char* title, const char* text, const char* button, double seconds) {
  DWORD pid = 0;
  if (!tray_window(&pid)) return fail("no tray window");
  HWND found = nullptr;
  if (!wait_for([&] { return count_dialogs(pid, widen(title), widen(text), &found) > 0; }, seconds))
    return fail("no such dialog appeared");
  SendMessageW(found, TDM_CLICK_BUTTON, std::string(button) == "ok" ? kOkId : kCancelId, 0);
  return 0;
}

int dialogs(const char* title, const char* text) {
  DWORD pid = 0;
  if (!tray_window(&pid)) return fail("no tray window");
  std::printf("%d\n", count_dialogs(pid, widen(title), widen(text)));
  return 0;
}

int program_pid() {
  DWORD pid = 0;
  if (!tray_window(&pid)) return fail("no tray window");
  std::printf("%lu\n", pid);
  return 0;
}

int wait_exit(DWORD pid, double seconds) {
  HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return fail("cannot open the program's process");
  if (WaitForSingleObject(p, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) return fail("the program did not end");
  DWORD code = 0;
  GetExitCodeProcess(p, &code);
  std::printf("exit code %lu\n", code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "put-key" && argc == 5) return put_key(argv[2], argv[3], argv[4]);
  if (cmd == "start" && argc == 4) return start(argv[2], std::atof(argv[3]));
  if (cmd == "menu" && argc == 5) return menu(std::string(argv[2]) == "UP", std::atoi(argv[3]), std::atof(argv[4]));
  if (cmd == "dialog" && argc == 6) return dialog(argv[2], argv[3], argv[4], std::atof(argv[5]));
  if (cmd == "dialogs" && argc == 4) return dialogs(argv[2], argv[3]);
  if (cmd == "pid" && argc == 2) return program_pid();
  if (cmd == "wait-exit" && argc == 4) return wait_exit(std::strtoul(argv[2], nullptr, 10), std::atof(argv[3]));
  return fail("usage: put-key|start|menu|dialog|dialogs|pid|wait-exit …");
}

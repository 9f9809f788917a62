/*
 * Turns the program's icons, menus, open requests and message dialogs into Win32 objects and
 * calls, with failures reported as text that ends in the system's error code where there is one.
 * Icon and menu handles that are returned belong to the caller, while a failing path destroys what
 * it had made so far. Menus are built recursively from one root, with a single id counter and a
 * single id map shared by all levels. The opener's three calls each check or shape their input and
 * then meet in shell_open.
 */
#include "platform/shell/win32/native.hpp"

#include <commctrl.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/base/log.hpp"
#include "core/system/windows/wide_text.hpp"
#include "core/url/url.hpp"

namespace vornu::shell::win32 {

using system::narrow;
using system::widen;

std::string error_text(DWORD code) {
  std::string text = system::system_message(code);
  if (text.empty()) return fmt::format("os error {}", code);
  return fmt::format("{} (os error {})", text, code);
}

Result<HICON> icon_from_rgba(const Icon& icon) {
  const auto w = icon.width, h = icon.height;
  // The product is taken in size_t, and the cap of 1024 a side keeps the later casts to LONG and
  // int in range. The copy loop below relies on this check, as it reads four bytes for each pixel.
  if (w == 0 || h == 0 || w > 1024 || h > 1024 || icon.rgba.size() != std::size_t{w} * h * 4)
    return std::unexpected(std::string("the icon's pixels do not match its size"));
  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof bi;
  bi.bV5Width = static_cast<LONG>(w);
  bi.bV5Height = -static_cast<LONG>(h);  // top-down, as the pixels are
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  // The masks describe a pixel as 0xAARRGGBB, which lies in memory as blue, green, red, alpha. An
  // opaque red pixel, FF 00 00 FF in the source, is therefore written as 00 00 FF FF by the loop
  // below.
  bi.bV5Compression = BI_BITFIELDS;
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color || !bits) return std::unexpected("cannot make the icon's bitmap: " + error_text(GetLastError()));
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  // The alpha channel decides; the mask only has to exist.
  std::vector<std::uint8_t> zeros(((w + 15) / 16) * 2 * h, 0);
  // Rows of a one-bit bitmap are padded to 16 bits: a width of 17 needs (17 + 15) / 16 = 2 words,
  // so 4 bytes a row.
  HBITMAP mask = CreateBitmap(static_cast<int>(w), static_cast<int>(h), 1, 1, zeros.data());
  if (!mask) {
    DeleteObject(color);
    return std::unexpected("cannot make the icon's mask: " + error_text(GetLastError()));
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON handle = CreateIconIndirect(&info);
  // Read before the two deletions, which may overwrite the thread's last error. CreateIconIndirect
  // copies both bitmaps, so they are deleted whether or not it succeeded.
  DWORD err = GetLastError();
  DeleteObject(color);
  DeleteObject(mask);
  if (!handle) return std::unexpected("cannot make the icon: " + error_text(err));
  return handle;
}

Icon scaled_down(const Icon& icon, std::uint32_t side) {
  if (side == 0 || icon.width <= side || icon.height <= side || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return icon;
  Icon out{std::vector<std::uint8_t>(std::size_t{side} * side * 4), side, side};
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      // The source pixels this one covers, weighted by alpha so clear pixels lend no colour.
      std::uint32_t x0 = x * icon.width / side, x1 = (x + 1) * icon.width / side;
      // Integer bounds make neighbouring ranges meet without gap or overlap. From 64 pixels down
      // to 24, column 0 covers source columns 0 and 1, and column 1 covers 64 / 24 = 2 up to 128 /
      // 24 = 5, so 2, 3 and 4.
      std::uint32_t y0 = y * icon.height / side, y1 = (y + 1) * icon.height / side;
      double r = 0, g = 0, b = 0, a = 0;
      std::uint32_t n = 0;
      for (std::uint32_t sy = y0; sy < std::max(y1, y0 + 1); ++sy)
        for (std::uint32_t sx = x0; sx < std::max(x1, x0 + 1); ++sx, ++n) {
          const auto* p = &icon.rgba[(std::size_t{sy} * icon.width + sx) * 4];
          double w = p[3];
          r += p[0] * w, g += p[1] * w, b += p[2] * w, a += w;
        }
      auto* q = &out.rgba[(std::size_t{y} * side + x) * 4];
      // Colour is divided by the summed alpha, but alpha by the pixel count. One opaque red and
      // one clear pixel give red 255 with alpha 255 / 2, rounded to 128. Where all are clear, the
      // division is skipped and the colour stays zero.
      if (a > 0) {
        q[0] = static_cast<std::uint8_t>(r / a + 0.5);
        q[1] = static_cast<std::uint8_t>(g / a + 0.5);
        q[2] = static_cast<std::uint8_t>(b / a + 0.5);
      }
      q[3] = static_cast<std::uint8_t>(a / n + 0.5);
    }
  return out;
}

std::wstring cut_wide(std::string_view text, std::size_t max_units) {
  std::wstring w = widen(text);
  if (w.size() <= max_units) return w;
  std::size_t n = max_units;
  // With room for 2 units, "a" followed by an emoji (3 units) would end in half a pair, so only
  // "a" is kept.
  if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;  // a lead surrogate without its pair
  w.resize(n);
  return w;
}

namespace {

// Ids run on through all levels because `next_id` is a reference, and only plain entries use one
// up. Counting from 100, an entry, a separator, a submenu with one entry and a last entry give
// 100, 101 and 102.
Result<> add_entries(HMENU menu, const Menu& entries, BuiltMenu& built, UINT& next_id, int depth) {
  if (depth > 8) return std::unexpected(std::string("menus nest too deep"));
  UINT position = 0;
  for (const auto& e : entries.entries()) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    std::wstring text;
    if (e->kind() == MenuItem::Kind::Separator) {
      mi.fMask = MIIM_FTYPE;
      mi.fType = MFT_SEPARATOR;
    } else {
      mi.fMask = MIIM_FTYPE;
      mi.fType = MFT_STRING;
      // Adds its bits to the mask set above, so it has to come after that. `text` must live until
      // InsertMenuItemW has copied the string.
      put_text_and_state(*e, text, mi);
      if (e->kind() == MenuItem::Kind::Submenu) {
        HMENU sub = CreatePopupMenu();
        if (!sub) return std::unexpected("cannot make a menu: " + error_text(GetLastError()));
        if (e->items())
          if (auto r = add_entries(sub, *e->items(), built, next_id, depth + 1); !r) {
            DestroyMenu(sub);
            return r;
          }
        mi.fMask |= MIIM_SUBMENU;
        mi.hSubMenu = sub;
      } else {
        mi.fMask |= MIIM_ID;
        mi.wID = next_id;
        built.items[next_id] = e;
        ++next_id;
      }
    }
    if (!InsertMenuItemW(menu, position, TRUE, &mi)) {
      // Until the insertion succeeds, no parent owns the submenu, so it has to be destroyed here.
      // Afterwards it goes with its parent.
      if (mi.hSubMenu) DestroyMenu(mi.hSubMenu);
      return std::unexpected("cannot add a menu entry: " + error_text(GetLastError()));
    }
    ++position;
  }
  return {};
}

}  // namespace

void put_text_and_state(const MenuItem& item, std::wstring& text, MENUITEMINFOW& mi) {
  std::string label = item.text();
  if (!item.accelerator().empty()) label += "\t" + item.accelerator();
  text = widen(label);
  mi.fMask |= MIIM_STRING | MIIM_STATE;
  mi.dwTypeData = text.data();
  mi.fState = (item.enabled() ? MFS_ENABLED : MFS_DISABLED) | (item.checked() ? MFS_CHECKED : MFS_UNCHECKED);
}

Result<BuiltMenu> build_menu(const Menu& entries, bool popup, UINT first_id) {
  BuiltMenu built;
  built.menu = popup ? CreatePopupMenu() : CreateMenu();
  if (!built.menu) return std::unexpected("cannot make a menu: " + error_text(GetLastError()));
  UINT next = first_id;
  // Destroying the root also destroys the submenus already attached to it, so a partly built tree
  // needs no walk of its own.
  if (auto r = add_entries(built.menu, entries, built, next, 0); !r) {
    DestroyMenu(built.menu);
    return std::unexpected(r.error());
  }
  return built;
}

Result<> shell_open(const std::wstring& file, const std::wstring& parameters, std::string_view what) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC lets the call finish its work before it returns, whatever the calling thread does
  // next. NO_UI keeps the system from showing its own error box, as the failure is returned
  // instead.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(fmt::format("cannot open {}: {}", what, error_text(GetLastError())));
  return {};
}

Result<> Win32Opener::open_url(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("nothing to open"));
  auto u = url::Url::parse(text);
  // ShellExecuteExW would open files and start programs just as well, so these checks are what
  // limits the call to URLs.
  if (!u || u->scheme().size() < 2) return std::unexpected(fmt::format("cannot open {}: not a URL", text));
  if (u->scheme() == "file") return std::unexpected(fmt::format("cannot open {}: a file is opened as a path", text));
  return shell_open(widen(text), {}, text);
}

Result<> Win32Opener::open_path(const std::filesystem::path& path) {
  return shell_open(path.wstring(), {}, narrow(path.wstring()));
}

Result<> Win32Opener::reveal_path(const std::filesystem::path& path) {
  // A quote cannot be part of a Windows file name: the argument stays one argument.
  if (path.wstring().find(L'"') != std::wstring::npos)
    return std::unexpected(fmt::format("cannot show {}: not a file name", narrow(path.wstring())));
  // The quotes hold a path with spaces together. Success means that Explorer was started, not that
  // it found the file.
  return shell_open(L"explorer.exe", L"/select,\"" + path.wstring() + L"\"", narrow(path.wstring()));
}

bool ask_with_task_dialog(const MessageDialog& d) {
  std::wstring title = widen(d.title), message = widen(d.message), ok = widen(d.ok_label),
               cancel = widen(d.cancel_label);
  if (ok.empty()) ok = L"OK";
  using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  // Only common controls 6 have it; a program without that manifest gets a message box.
  HMODULE comctl = LoadLibraryW(L"comctl32.dll");
  auto fn = comctl ? reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(GetProcAddress(comctl, "TaskDialogIndirect")))
                   : nullptr;
  if (fn) {
    TASKDIALOG_BUTTON buttons[2] = {{dialog_ok_id, ok.c_str()}, {dialog_cancel_id, cancel.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_SIZE_TO_CONTENT | TDF_POSITION_RELATIVE_TO_WINDOW;
    if (!d.cancel_label.empty()) config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = title.c_str();
    config.pszContent = message.c_str();
    config.pButtons = buttons;
    config.cButtons = d.cancel_label.empty() ? 1 : 2;
    config.nDefaultButton = dialog_ok_id;
    int pressed = 0;
    HRESULT hr = fn(&config, &pressed, nullptr, nullptr);
    // With a single button, closing the dialog in whatever way counts as confirmed. With two,
    // Escape or the close box reports IDCANCEL, which is not `dialog_ok_id`, and so gives false.
    if (SUCCEEDED(hr)) return pressed == dialog_ok_id || d.cancel_label.empty();
    log::warn("vornu::shell", "the task dialog failed (HRESULT 0x{:08X}); a message box asks instead",
              static_cast<unsigned>(hr));
  }
  UINT type = (d.cancel_label.empty() ? MB_OK : MB_OKCANCEL) | MB_SETFOREGROUND | MB_TOPMOST;
  std::wstring text = message;
  // A message box cannot rename its buttons, so the text explains what each one stands for.
  if (!d.cancel_label.empty()) text += L"\n\nOK: " + ok + L"\nCancel: " + cancel;
  int answer = MessageBoxW(nullptr, text.c_str(), title.c_str(), type);
  return answer == IDOK;
}

}  // namespace vornu::shell::win32

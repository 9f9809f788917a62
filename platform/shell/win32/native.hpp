#pragma once
// Small pieces of the Win32 shell that need no application: icons from RGBA pixels, menus from
// the program's entries, the shell's opener and task dialogs.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace vornu::shell::win32 {

// The system's text of an error code, with the code: "Access is denied. (os error 5)".
std::string error_text(DWORD code);

// An icon of the RGBA pixels (straight alpha); null with the error on failure.
Result<HICON> icon_from_rgba(const Icon& icon);
// The image averaged down to `side` pixels square (the notification area shows small icons; a
// 64-pixel image left to the system's scaling loses its edges). Smaller images stay as they are.
Icon scaled_down(const Icon& icon, std::uint32_t side);

// Native menus made from the program's entries. Command ids are counted from `first_id`; the
// map finds an item by its id.
struct BuiltMenu {
  HMENU menu = nullptr;
  std::map<UINT, std::shared_ptr<MenuItem>> items;
};
// `popup`: a popup menu (the tray's); else a menu bar.
Result<BuiltMenu> build_menu(const Menu& entries, bool popup, UINT first_id);
// The item's text (its accelerator after a tab) and state into `mi`, as a menu shows them;
// `text` keeps the string `mi` points at.
void put_text_and_state(const MenuItem& item, std::wstring& text, MENUITEMINFOW& mi);
// Cuts `text` to at most `max_units` UTF-16 units without splitting a pair.
std::wstring cut_wide(std::string_view text, std::size_t max_units);

// ShellExecuteExW with the "open" verb (`parameters` may be empty).
Result<> shell_open(const std::wstring& file, const std::wstring& parameters, std::string_view what);

class Win32Opener final : public Opener {
 public:
  // Only an absolute URL with a scheme of two or more characters: a bare path or "C:\…" is
  // no URL, and a file URL is opened as a path or not at all.
  Result<> open_url(std::string_view url) override;
  Result<> open_path(const std::filesystem::path& path) override;
  Result<> reveal_path(const std::filesystem::path& path) override;
};

// The confirming button's id in a task dialog; the other one's is `dialog_cancel_id`.
inline constexpr int dialog_ok_id = 1001;
inline constexpr int dialog_cancel_id = 1002;

// A task dialog with the dialog's buttons on the calling thread; true for the confirming one.
// Falls back to a message box where the task dialog is missing.
bool ask_with_task_dialog(const MessageDialog& dialog);

}  // namespace vornu::shell::win32

#include "platform/shell/webview2/com.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/system/windows/wide_text.hpp"

namespace vornu::wv2 {

std::optional<std::string> CoString::utf8(std::size_t max_units) const {
  if (!p_) return std::nullopt;
  std::size_t n = 0;
  while (p_[n] != 0) {
    if (++n > max_units) return std::nullopt;
  }
  return text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(p_), n));
}

std::wstring widen(std::string_view utf8) { return system::widen(utf8); }

std::string hr_text(HRESULT hr) {
  std::string out = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n > 0 && text) {
    std::string all = system::narrow(std::wstring_view(text, n));
    std::string words(text::trim_ascii(all));
    if (!words.empty()) out += fmt::format(" ({})", words);
  }
  if (text) LocalFree(text);
  return out;
}

}  // namespace vornu::wv2

/*
 * Converts strings between the UTF-16 of COM calls and the program's UTF-8, with a length limit on
 * what a callee returns, and words an HRESULT for the log.
 */
#include "platform/shell/webview2/com.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/system/windows/wide_text.hpp"

namespace vornu::wv2 {

std::optional<std::string> CoString::utf8(std::size_t max_units) const {
  if (!p_) return std::nullopt;
  std::size_t n = 0;
  while (p_[n] != 0) {
    // A string of exactly max_units passes; the next unit ends the scan, so an overlong string is
    // not read to its end.
    if (++n > max_units) return std::nullopt;
  }
  return text::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(p_), n));
}

std::wstring widen(std::string_view utf8) { return system::widen(utf8); }

std::string hr_text(HRESULT hr) {
  std::string out = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
  if (std::string words = system::system_message(static_cast<DWORD>(hr)); !words.empty())
    out += fmt::format(" ({})", words);
  return out;
}

}  // namespace vornu::wv2

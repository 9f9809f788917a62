#include "core/system/executable_path.hpp"

#include <string>

#include "core/system/windows/wide_text.hpp"

namespace vornu::system {

std::expected<std::filesystem::path, std::error_code> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(last_windows_error());
    // A full buffer means the name was cut: try a larger one (long paths reach 32,767).
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vornu::system

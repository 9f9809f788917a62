/*
 * Looks up one variable in UTF-16 and returns it as UTF-8, enlarging the buffer until the value
 * fits.
 */
#include "core/system/environment_variable.hpp"

#include "core/system/windows/wide_text.hpp"

namespace vornu::system {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    // An empty value also returns 0, so a leftover error code must not make it look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: n is the size needed, its terminating NUL included.
    if (n >= buf.size()) {
      buf.resize(n);
      continue;
    }
    buf.resize(n);
    return narrow(buf);
  }
}

}  // namespace vornu::system

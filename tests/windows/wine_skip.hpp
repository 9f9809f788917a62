#pragma once
// Tests of Windows backends run on Windows and under wine; what wine does not provide is
// skipped with the reason, never taken as passed.
#include <windows.h>

#include <filesystem>
#include <string>

#include "core/base/random.hpp"

namespace vornu::testing {

inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A fresh folder under the user's temporary folder, removed with everything in it.
struct WideTempDir {
  std::filesystem::path path;
  explicit WideTempDir(const std::wstring& below = L"") {
    path = std::filesystem::temp_directory_path() / (L"vornu-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                     std::to_wstring(secure_random_u32().value_or(0)));
    if (!below.empty()) path /= below;
    std::filesystem::create_directories(path);
  }
  ~WideTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(top(), ec);
  }
  std::filesystem::path top() const {
    auto tmp = std::filesystem::temp_directory_path();
    auto p = path;
    while (p.has_parent_path() && p.parent_path() != tmp && p.parent_path() != p) p = p.parent_path();
    return p;
  }
  WideTempDir(const WideTempDir&) = delete;
  WideTempDir& operator=(const WideTempDir&) = delete;
};

}  // namespace vornu::testing

#pragma once
// Tests of Windows backends run on Windows and under wine; what wine does not provide is
// skipped with the reason, never taken as passed.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/random.hpp"

namespace vornu::testing {

inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The codes wine 8 answers where it lacks a facility. A test skips only on its code, under wine;
// any other code is a failure there too.
namespace wine_lacks {
inline constexpr std::uint32_t render_loopback = 0x8889'0003;   // AUDCLNT_E_WRONG_ENDPOINT_TYPE
inline constexpr std::uint32_t process_loopback = 0x8007'0002;  // the activation's class is not there
inline constexpr std::uint32_t session_enumerator = 0x8000'4001;  // E_NOTIMPL
}  // namespace wine_lacks

inline bool wine_lacks_it(std::uint32_t code, std::uint32_t wine_code) { return under_wine() && code == wine_code; }

// A fresh folder under the user's temporary folder, removed with everything in it. The folder
// removed is the one made here, never one found by walking up: the temporary folder's name may
// end in a separator, and a walk that misses it climbs to the drive (under wine, a drive whose
// profile folders lead into the Linux home).
struct WideTempDir {
  std::filesystem::path path;
  explicit WideTempDir(const std::wstring& below = L"") {
    top_ = std::filesystem::temp_directory_path() / (L"vornu-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                     std::to_wstring(secure_random_u32().value_or(0)));
    path = below.empty() ? top_ : top_ / below;
    std::filesystem::create_directories(path);
  }
  ~WideTempDir() { remove_tree(top_); }
  WideTempDir(const WideTempDir&) = delete;
  WideTempDir& operator=(const WideTempDir&) = delete;

 private:
  // Each folder is listed once and what cannot go stays. A file still open elsewhere lingers in
  // its listing under wine after its delete "succeeded", and a removal that lists again after
  // every delete never ends there. Links are removed, never followed.
  static void remove_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    for (const auto& e : entries) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) remove_tree(e.path());
      else std::filesystem::remove(e.path(), ec);
    }
    std::filesystem::remove(dir, ec);
  }
  std::filesystem::path top_;
};

}  // namespace vornu::testing

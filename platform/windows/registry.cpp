/*
 * Registry access by hive, key and value name, with one or two Win32 calls for most operations.
 * Names are widened from UTF-8, and a failing status is passed on as a RegError with the same
 * number. Opened keys are held in a guard that closes them on every return path. Missing keys are
 * treated differently by each operation, so callers can't assume one rule.
 */
#include "platform/windows/registry.hpp"

#include <windows.h>

#include "core/system/windows/wide_text.hpp"

namespace vornu::platform::windows {
namespace {

using system::widen;

// ClassesRoot is the merged view of the machine's and the user's classes, where protocol
// handlers installed for everyone are found too.
HKEY root(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine: return HKEY_LOCAL_MACHINE;
    case Hive::ClassesRoot: return HKEY_CLASSES_ROOT;
    // Leaves the switch for the return below, which also serves a value outside the enum.
    case Hive::CurrentUser: break;
  }
  return HKEY_CURRENT_USER;
}

// Returning std::unexpected lets the same helper serve methods with different result types.
std::unexpected<RegError> fail(LSTATUS status) { return std::unexpected(static_cast<RegError>(status)); }

// An open key, closed on scope exit.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

std::expected<std::u16string, RegError> WindowsRegistry::read_sz(Hive hive, std::string_view key,
                                                                 std::string_view value,
                                                                 std::size_t buffer_bytes) const {
  // Rounded up to whole UTF-16 units, so an odd size still has room: 7 bytes give 4 units.
  std::u16string buf((buffer_bytes + 1) / 2, u'\0');
  DWORD size = static_cast<DWORD>(buffer_bytes);
  LSTATUS s = RegGetValueW(root(hive), widen(key).c_str(), widen(value).c_str(), RRF_RT_REG_SZ, nullptr,
                           buf.data(), &size);
  // A string longer than the caller's buffer ends here with ERROR_MORE_DATA; there is no retry
  // with a larger one.
  if (s != ERROR_SUCCESS) return fail(s);
  // The size reported back is in bytes and includes the terminating NUL, which stays in the
  // result: "abc" comes back as 8 bytes, 4 units.
  buf.resize(size / 2);
  return buf;
}

std::expected<bool, RegError> WindowsRegistry::key_exists(Hive hive, std::string_view key) const {
  Key k;
  LSTATUS s = RegOpenKeyExW(root(hive), widen(key).c_str(), 0, KEY_READ, &k.h);
  // A missing key is an answer, while a key that can't be opened, for example for lack of access,
  // is an error.
  if (s == ERROR_FILE_NOT_FOUND) return false;
  if (s != ERROR_SUCCESS) return fail(s);
  return true;
}

std::expected<void, RegError> WindowsRegistry::write_sz(Hive hive, std::string_view key, std::string_view value,
                                                        std::u16string data) {
  Key k;
  // Opens the key or creates it, with any missing parents.
  LSTATUS s = RegCreateKeyExW(root(hive), widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k.h, nullptr);
  if (s != ERROR_SUCCESS) return fail(s);
  // REG_SZ data carries its terminating NUL.
  if (data.empty() || data.back() != u'\0') data.push_back(u'\0');
  s = RegSetValueExW(k.h, widen(value).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                     static_cast<DWORD>(data.size() * sizeof(char16_t)));
  if (s != ERROR_SUCCESS) return fail(s);
  return {};
}

std::expected<void, RegError> WindowsRegistry::write_binary(Hive hive, std::string_view key, std::string_view value,
                                                            std::vector<std::uint8_t> data) {
  Key k;
  // Unlike write_sz, this needs the key to exist; a missing one gives ERROR_FILE_NOT_FOUND.
  LSTATUS s = RegOpenKeyExW(root(hive), widen(key).c_str(), 0, KEY_SET_VALUE, &k.h);
  if (s != ERROR_SUCCESS) return fail(s);
  s = RegSetValueExW(k.h, widen(value).c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  if (s != ERROR_SUCCESS) return fail(s);
  return {};
}

std::expected<void, RegError> WindowsRegistry::delete_value(Hive hive, std::string_view key, std::string_view value) {
  // A missing value is reported as an error here, where delete_tree accepts a missing key.
  LSTATUS s = RegDeleteKeyValueW(root(hive), widen(key).c_str(), widen(value).c_str());
  if (s != ERROR_SUCCESS) return fail(s);
  return {};
}

std::expected<std::vector<std::uint8_t>, RegError> WindowsRegistry::read_binary(Hive hive, std::string_view key,
                                                                                std::string_view value) const {
  const std::wstring k = widen(key), v = widen(value);
  // The first call asks for the size and the second fetches the data. If the value grows from 10
  // to 20 bytes in between, the second call fails and the loop asks again.
  for (;;) {
    DWORD size = 0;
    LSTATUS s = RegGetValueW(root(hive), k.c_str(), v.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &size);
    if (s != ERROR_SUCCESS) return fail(s);
    std::vector<std::uint8_t> out(size);
    s = RegGetValueW(root(hive), k.c_str(), v.c_str(), RRF_RT_REG_BINARY, nullptr, out.data(), &size);
    if (s == ERROR_MORE_DATA) continue;  // it grew in between
    if (s != ERROR_SUCCESS) return fail(s);
    // The value may have shrunk since the size was asked, so the length follows what was actually
    // read.
    out.resize(size);
    return out;
  }
}

std::expected<void, RegError> WindowsRegistry::delete_tree(Hive hive, std::string_view key) {
  // Removes the key itself along with its subkeys and values; one that is already gone counts as
  // success, so the call can be repeated.
  LSTATUS s = RegDeleteTreeW(root(hive), widen(key).c_str());
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return fail(s);
  return {};
}

WindowsRegistry& system_registry() {
  // Built on the first call, with initialisation that is thread-safe by the language, and shared
  // by all callers.
  static WindowsRegistry registry;
  return registry;
}

}  // namespace vornu::platform::windows

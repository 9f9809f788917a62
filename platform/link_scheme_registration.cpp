/*
 * Registers the program for links of one scheme by writing three string values under the scheme's
 * class key. Scheme and path are checked before the first write, so refused input leaves the
 * registry untouched. The writes stop at the first failure, and values already written stay.
 */
#include "platform/link_scheme_registration.hpp"

#include "core/base/text.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu::platform {
namespace {

bool plain_scheme(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace

std::string link_scheme_key(std::string_view scheme) { return "Software\\Classes\\" + std::string(scheme); }

std::expected<void, RegError> register_link_scheme(Registry& registry, std::string_view scheme,
                                                   const std::filesystem::path& executable) {
  // For C:\a b\p.exe the command becomes "C:\a b\p.exe" "%1"; the quotes keep a path with spaces
  // one argument.
  const std::string exe = system::path_to_utf8(executable);
  if (!plain_scheme(scheme) || exe.empty() || exe.find('"') != std::string::npos)
    return std::unexpected(RegError::UnsupportedType);
  const std::string key = link_scheme_key(scheme);
  if (auto w = registry.write_sz(Hive::CurrentUser, key, "", text::utf8_to_utf16("URL:" + std::string(scheme))); !w)
    return w;
  // The value's presence marks the class as a link scheme, so its data stays empty.
  if (auto w = registry.write_sz(Hive::CurrentUser, key, "URL Protocol", u""); !w) return w;
  const std::string command = "\"" + exe + "\" \"%1\"";
  return registry.write_sz(Hive::CurrentUser, key + "\\shell\\open\\command", "", text::utf8_to_utf16(command));
}

}  // namespace vornu::platform

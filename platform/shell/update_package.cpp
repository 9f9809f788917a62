/*
 * Versions are judged as text and, once accepted, become both the installer's file name and the
 * body of the signed comment. The naming, path and comment checks all rest on the version grammar,
 * so a slash, a space or ".." cannot reach a file name through a version. Checking a trusted
 * comment takes the text apart, holds its version against the offered one and rebuilds the file
 * name from it for comparison. The functions share no state.
 */
#include "platform/shell/update_package.hpp"

#include <fmt/format.h>

namespace vornu::shell {
namespace {

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool identifiers(std::string_view s) {
  if (s.empty()) return false;
  // Characters since the last dot; zero at a dot or at the end means an empty identifier, so
  // "a..b" and "a." both fail.
  std::size_t run = 0;
  for (char c : s) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (identifier_char(c)) {
      ++run;
    } else {
      return false;
    }
  }
  return run != 0;
}

bool number(std::string_view s) {
  // Nineteen digits at most keep the value under 10^19, which fits 64 unsigned bits; "0" passes
  // and "01" does not.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr std::string_view version_key = "version:";
constexpr std::string_view file_key = " file:";

}  // namespace

bool is_plain_version(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::string_view build, pre;
  // The build part is cut first, because it may hold a dash itself: in "1.2.3+a-b" that dash
  // starts no pre-release.
  if (auto plus = v.find('+'); plus != v.npos) {
    build = v.substr(plus + 1);
    if (!identifiers(build)) return false;
    v = v.substr(0, plus);
  }
  if (auto dash = v.find('-'); dash != v.npos) {
    pre = v.substr(dash + 1);
    if (!identifiers(pre)) return false;
    v = v.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    if ((i < 2) != (dot != v.npos)) return false;
    if (!number(v.substr(0, dot))) return false;
    v = dot == v.npos ? std::string_view() : v.substr(dot + 1);
  }
  return true;
}

std::optional<std::string> installer_file_name(std::string_view version) {
  if (!is_plain_version(version)) return std::nullopt;
  return fmt::format("vornu-{}-setup.exe", version);
}

std::expected<std::filesystem::path, std::string> installer_path(const std::filesystem::path& folder,
                                                                 std::string_view version) {
  auto name = installer_file_name(version);
  if (!name) return std::unexpected(std::string("the update's version is not a plain version"));
  std::filesystem::path path = folder / *name;
  // The name is one plain component; the check stands whatever made it.
  std::filesystem::path file = path.filename();
  if (file.empty() || file == "." || file == ".." || path.parent_path() != folder ||
      path.lexically_normal().parent_path() != folder.lexically_normal())
    return std::unexpected(std::string("the installer's path is outside the updates folder"));
  return path;
}

std::string update_trusted_comment(std::string_view version) {
  return fmt::format("{}{}{}vornu-{}-setup.exe", version_key, version, file_key, version);
}

std::optional<std::string> check_trusted_comment(std::string_view comment, std::string_view offered) {
  if (!comment.starts_with(version_key)) return "the update signature names no version";
  comment.remove_prefix(version_key.size());
  auto file_at = comment.find(file_key);
  if (file_at == comment.npos) return "the update signature names no file";
  std::string_view signed_version = comment.substr(0, file_at);
  std::string_view signed_file = comment.substr(file_at + file_key.size());
  if (!is_plain_version(signed_version)) return "the update signature names no plain version";
  // Compared as text, so "v1.2.3" and "1.2.3" do not match.
  if (signed_version != offered)
    return fmt::format("the update signature is for version {}, not the one offered", signed_version);
  if (signed_file != installer_file_name(signed_version)) return "the update signature names another file";
  return std::nullopt;
}

}  // namespace vornu::shell

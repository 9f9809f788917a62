#pragma once
// What ties a downloaded installer to the update the feed offers: the version text its file
// name is made from, that file inside the updates folder, and the signed trusted comment that
// names both, so a validly signed package of one version cannot be offered as another.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornu::shell {

// "1.2.3" with an optional leading "v", then an optional "-" pre-release and "+" build part,
// each of dot-separated, non-empty identifiers of [0-9A-Za-z-]. Only such a version names a file.
bool is_plain_version(std::string_view version);

// "vornu-{version}-setup.exe"; none for a version that is not plain.
std::optional<std::string> installer_file_name(std::string_view version);

// The installer's path in `folder`, checked to be a file directly inside it.
std::expected<std::filesystem::path, std::string> installer_path(const std::filesystem::path& folder,
                                                                 std::string_view version);

// The trusted comment a package of `version` is signed with:
// "version:{version} file:vornu-{version}-setup.exe".
std::string update_trusted_comment(std::string_view version);

// None when `trusted_comment` is exactly the comment of `offered_version`; else why not.
std::optional<std::string> check_trusted_comment(std::string_view trusted_comment, std::string_view offered_version);

}  // namespace vornu::shell

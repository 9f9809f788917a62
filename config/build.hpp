#pragma once
// Built-in constants of the program. Values that differ per deployment are build settings.
#include <string_view>

namespace vornu::config {

inline constexpr std::string_view product_name = "Vornu";
inline constexpr std::string_view version = "0.4.8";
// Also the credential store's service name and the name of the per-user data folders.
inline constexpr std::string_view identifier = "com.kestranlabs.vornu";

// The deployment's values are build settings that reach config/build.cpp alone, so that a build
// with other ones recompiles that one file.
extern const std::string_view builtin_server_url;
extern const std::string_view sign_in_host;
// The update signing key: base64 of the minisign public-key file. Empty in builds that do not
// update themselves; the private half never enters the source tree.
extern const std::string_view updater_pubkey;
inline constexpr std::string_view website_base = "https://vornu.example";
inline constexpr std::string_view api_key_prefix = "vk_";

// The platform texts of the User-Agent: this build reports itself as the Windows client.
inline constexpr std::string_view platform_word = "windows";
inline constexpr std::string_view arch_word = "x86_64";

}  // namespace vornu::config

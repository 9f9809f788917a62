#pragma once
// Built-in constants of the program. Values that differ per deployment are build settings.
#include <string_view>

namespace vornu::config {

inline constexpr std::string_view product_name = "Vornu";
inline constexpr std::string_view version = "0.4.8";
// Also the credential store's service name and the name of the per-user data folders.
inline constexpr std::string_view identifier = "com.kestranlabs.vornu";

#ifndef VORNU_BUILTIN_SERVER_URL
#define VORNU_BUILTIN_SERVER_URL "https://app.vornu.example"
#endif
#ifndef VORNU_SIGN_IN_HOST
#define VORNU_SIGN_IN_HOST "auth.vornu.example"
#endif
inline constexpr std::string_view builtin_server_url = VORNU_BUILTIN_SERVER_URL;
inline constexpr std::string_view sign_in_host = VORNU_SIGN_IN_HOST;
// The update signing key: base64 of the minisign public-key file. Empty in builds that do not
// update themselves; the private half never enters the source tree.
#ifndef VORNU_UPDATER_PUBKEY
#define VORNU_UPDATER_PUBKEY ""
#endif
inline constexpr std::string_view updater_pubkey = VORNU_UPDATER_PUBKEY;
inline constexpr std::string_view website_base = "https://vornu.example";
inline constexpr std::string_view api_key_prefix = "vk_";

// The platform texts of the User-Agent: this build reports itself as the Windows client.
inline constexpr std::string_view platform_word = "windows";
inline constexpr std::string_view arch_word = "x86_64";

}  // namespace vornu::config

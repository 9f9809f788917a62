#pragma once
// Open at login: the program's entry in the Windows "Run" list and its approval value, and the
// one registration at the first start.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/settings_store.hpp"
#include "platform/registry.hpp"

namespace vornu::login_item {

inline constexpr std::string_view run_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view approved_key =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view autostart_argument = "--autostart";

struct LoginItemConfig {
  std::string app_name;  // the registry values' name
  std::string command;   // the quoted executable path, a blank, "--autostart"
};

// Managed state: the login item, or none when open at login is unavailable.
struct LoginItem {
  std::optional<LoginItemConfig> item;
};

// "\"{path}\" --autostart"; characters that cannot be represented are replaced.
std::string login_command(const std::filesystem::path& executable);

// The running executable's path.
std::expected<std::filesystem::path, std::string> executable_path();

// Setup's step: the item for `executable`, or an empty one with the warning
// "open at login unavailable: no executable path ({})".
LoginItem build_login_item(const std::expected<std::filesystem::path, std::string>& executable);

// On: the machine hive first, the user's hive when the machine refuses access. Off: the value
// removed from both hives. A failure is logged ("cannot change open at login: {}") and returned.
std::expected<void, std::string> set_open_at_login(const LoginItem& login, platform::Registry& registry, bool on);

// Whether the entry counts as switched on: a "Run" value in either hive and no approval value
// that switches it off.
std::expected<bool, platform::RegError> open_at_login_switched_on(const platform::Registry& registry,
                                                                   std::string_view app_name);

// The first start's registration: once, unless this is a local build; marks
// `launchAtLoginRegistered` when done (or not wanted).
void register_open_at_login(prefs::SettingsStore& settings, const LoginItem& login, platform::Registry& registry,
                            bool local_build);

}  // namespace vornu::login_item

#pragma once
// The one change of a detection, notification, speaker-tags, placement or open-at-login
// setting, shared by the service's page and the local settings page.
#include <expected>
#include <string>
#include <string_view>

#include "app/shell/settings_store.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::bridge {

// Saves the setting, records a pending change of the account's preferences for the keys that
// are the account's, switches open at login and wakes detection where a switch was turned on.
// Fails only for open at login, with its text.
std::expected<void, std::string> apply_setting(const shell::App& app, prefs::SettingSwitch key, bool on,
                                               std::string_view source);

}  // namespace vornu::bridge

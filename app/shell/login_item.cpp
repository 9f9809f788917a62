/*
 * Switches the program's start at login on and off in the Windows registry and tells whether it is
 * on. build_login_item supplies the value name and the command; with no executable path the item
 * is empty, and set_open_at_login then returns without touching the registry. Switching off and
 * reading look at both hives, as an entry in either one starts the program. register_open_at_login
 * applies the user's setting unless the settings already record a registration.
 */
#include "app/shell/login_item.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/system/executable_path.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu::login_item {
namespace {

using platform::Hive;
using platform::RegError;

constexpr std::string_view target = "vornu::login_item";

std::string reg_error_text(RegError e) {
  switch (e) {
    case RegError::AccessDenied:
      return "access is denied (os error 5)";
    case RegError::NotFound:
      return "the system cannot find the file specified (os error 2)";
    default:
      return fmt::format("registry error {}", static_cast<std::uint32_t>(e));
  }
}

// 0x02 and eleven zero bytes: approved, switched on, in Windows' list of startup programs.
std::vector<std::uint8_t> approved_bytes() {
  std::vector<std::uint8_t> b(12, 0);
  b[0] = 0x02;
  return b;
}

// The "Run" value comes first. The approval value is written only if its key exists, and it
// replaces one that switched the entry off, which would otherwise still win over the new "Run"
// value.
std::expected<void, RegError> write_entry(platform::Registry& registry, Hive hive, const LoginItemConfig& item) {
  if (auto w = registry.write_sz(hive, run_key, item.app_name, text::utf8_to_utf16(item.command)); !w) return w;
  auto approved = registry.key_exists(hive, approved_key);
  if (!approved) return std::unexpected(approved.error());
  if (*approved) return registry.write_binary(hive, approved_key, item.app_name, approved_bytes());
  return {};
}

// Judges by the last eight bytes: in a value of 12 these are bytes 4 to 11, so the result of
// approved_bytes counts as on and its first byte is not looked at. Shorter data is turned away
// first, since the subtraction would wrap around.
bool switches_off(const std::vector<std::uint8_t>& data) {
  if (data.size() < 8) return false;
  for (std::size_t i = data.size() - 8; i < data.size(); ++i)
    if (data[i] != 0) return true;
  return false;
}

std::expected<void, std::string> fail(RegError e) {
  auto text = reg_error_text(e);
  log::warn(target, "cannot change open at login: {}", text);
  return std::unexpected(text);
}

}  // namespace

std::string login_command(const std::filesystem::path& executable) {
  // The quotes keep a path with blanks in one piece. The detour through UTF-16 replaces what has
  // no valid form there.
  return fmt::format("\"{}\" {}", text::utf16_to_utf8_lossy(text::utf8_to_utf16(system::path_to_utf8(executable))),
                     autostart_argument);
}

std::expected<std::filesystem::path, std::string> executable_path() {
  auto p = system::executable_path();
  if (!p) return std::unexpected(p.error().message());
  return *p;
}

LoginItem build_login_item(const std::expected<std::filesystem::path, std::string>& executable) {
  if (!executable) {
    log::warn(target, "open at login unavailable: no executable path ({})", executable.error());
    return {};
  }
  return LoginItem{LoginItemConfig{"Vornu", login_command(*executable)}};
}

std::expected<bool, RegError> open_at_login_switched_on(const platform::Registry& registry,
                                                         std::string_view app_name) {
  bool present = false;
  for (Hive hive : {Hive::LocalMachine, Hive::CurrentUser}) {
    auto v = registry.read_sz(hive, run_key, app_name, 65536);
    if (v) {
      present = true;
    } else if (v.error() != RegError::NotFound && v.error() != RegError::MoreData) {
      // MoreData means that a value exists but is longer than the limit given, so it counts as
      // present; other errors except NotFound end the check.
      return std::unexpected(v.error());
    } else if (v.error() == RegError::MoreData) {
      present = true;
    }
  }
  if (!present) return false;
  for (Hive hive : {Hive::LocalMachine, Hive::CurrentUser}) {
    auto data = registry.read_binary(hive, approved_key, app_name);
    // An approval value that switches off in either hive decides, even if the "Run" value is in
    // the other one.
    if (data && switches_off(*data)) return false;
    if (!data && data.error() != RegError::NotFound && data.error() != RegError::UnsupportedType)
      return std::unexpected(data.error());
  }
  return true;
}

std::expected<void, std::string> set_open_at_login(const LoginItem& login, platform::Registry& registry, bool on) {
  if (!login.item) return {};
  const auto& item = *login.item;
  if (on) {
    auto w = write_entry(registry, Hive::LocalMachine, item);
    // The user's hive is tried only when access was denied; another error is returned as it is.
    if (!w && w.error() == RegError::AccessDenied) w = write_entry(registry, Hive::CurrentUser, item);
    if (!w) return fail(w.error());
    return {};
  }
  std::optional<RegError> failure;
  auto machine = registry.delete_value(Hive::LocalMachine, run_key, item.app_name);
  // Access denied does not end the removal, since the entry may exist only in the user's hive.
  // Other errors except NotFound leave that hive untouched.
  bool go_on = machine || machine.error() == RegError::NotFound || machine.error() == RegError::AccessDenied;
  if (!machine && machine.error() != RegError::NotFound && machine.error() != RegError::AccessDenied)
    failure = machine.error();
  if (go_on) {
    auto user = registry.delete_value(Hive::CurrentUser, run_key, item.app_name);
    if (!user && user.error() != RegError::NotFound) failure = user.error();
    // Access denied on the machine hive with the value still there is judged below.
    if (!failure && !machine && machine.error() == RegError::AccessDenied) failure = machine.error();
  }
  if (!failure) return {};
  // A denied removal matters only if the entry still takes effect. With no value in the machine
  // hive and the user's one deleted, the check gives false and the call succeeds.
  auto still_on = open_at_login_switched_on(registry, item.app_name);
  if (!still_on || !*still_on) return {};
  return fail(*failure);
}

void register_open_at_login(prefs::SettingsStore& settings, const LoginItem& login, platform::Registry& registry,
                            bool local_build) {
  auto s = settings.snapshot();
  if (local_build || s.launch_at_login_registered) return;
  if (s.launch_at_login) {
    // A failed registration returns before the settings are saved.
    if (!set_open_at_login(login, registry, true)) return;
    log::info("vornu::lifecycle", "open at login registered");
  }
  prefs::save_settings(settings);
}

}  // namespace vornu::login_item

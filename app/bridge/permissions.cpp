// The microphone permission and the Windows settings pages of the app set-up.
#include "app/bridge/families.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::bridge {
namespace {

enum class Permission : std::uint8_t { Granted, Denied, Prompt, Unknown };

std::string_view permission_word(Permission p) {
  switch (p) {
    case Permission::Granted: return "granted";
    case Permission::Denied: return "denied";
    case Permission::Prompt: return "prompt";
    case Permission::Unknown: return "unknown";
  }
  // Reached only for a value outside the enumeration, as the switch covers each of its names.
  return "unknown";
}

// Windows keeps the microphone consent here: under the local machine for the whole PC, under the
// current user for that user.
constexpr std::string_view consent_key =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
// The subkey for desktop programs, which have no package identity.
constexpr std::string_view consent_key_unpackaged =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone\\NonPackaged";

// Tells three cases apart: a text, an absent value (unreadable is false and there is no text) and
// a value that could not be read. Absent must not look like a failure, since it counts as no
// denial.
struct ConsentValue {
  bool unreadable = false;
  std::optional<std::string> text;  // none: absent
};

ConsentValue read_consent_value(const platform::Registry& reg, platform::Hive hive, std::string_view key) {
  auto v = reg.read_sz(hive, key, "Value", 128);
  if (!v) {
    // A missing key and a missing value both mean absent; any other error, such as refused access,
    // means unreadable.
    const bool absent = v.error() == platform::RegError::NotFound || v.error() == platform::RegError::PathNotFound;
    return {!absent, std::nullopt};
  }
  // Registry strings can carry their closing zeros. They are cut off here, as "Deny" with one zero
  // would be 5 characters long and could miss the length check in says_deny.
  std::u16string units = std::move(*v);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return {false, text::utf16_to_utf8_lossy(units)};
}

// Ignores outer blanks and letter case: " DENY " matches, while "Denied" fails on its length of 6.
// The cast to unsigned char is needed because tolower is undefined for negative values.
bool says_deny(std::string_view text) {
  auto t = text::trim(text);
  if (t.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(t[i])) != "deny"[i]) return false;
  return true;
}

// Combines the consent of the PC, the user and the desktop programs. One denial is enough to deny,
// and values that are absent or hold another text leave it granted. Without a registry the answer
// is granted too.
Permission microphone_consent(const platform::Registry* reg) {
  if (!reg) return Permission::Granted;
  ConsentValue values[] = {
      read_consent_value(*reg, platform::Hive::LocalMachine, consent_key),
      read_consent_value(*reg, platform::Hive::CurrentUser, consent_key),
      read_consent_value(*reg, platform::Hive::CurrentUser, consent_key_unpackaged),
  };
  // All three are checked for read errors before any denial counts, so one "Deny" beside one
  // unreadable value gives Unknown.
  for (const auto& v : values)
    if (v.unreadable) return Permission::Unknown;
  for (const auto& v : values)
    if (v.text && says_deny(*v.text)) return Permission::Denied;
  return Permission::Granted;
}

// Reads the registry on each call, so a change made in the Windows settings shows at the next
// request.
rt::Task<Reply> get(Call& call, const Args&) {
  co_return object({{"microphone", json::Value(permission_word(microphone_consent(call.state->registry_reads)))}});
}

rt::Task<Reply> request(Call& call, const Args& args) {
  if (args.text("kind") != "microphone") {
    log::warn(log_target, "bridge_permissions_request refused: not a permission of this platform");
    co_return std::unexpected(std::string("bad request"));
  }
  // Read before the settings page opens, so the reply holds the state from before the user could
  // change it; the page has to ask again for the new one.
  auto state = microphone_consent(call.state->registry_reads);
  log::info(log_target, "app setup: microphone permission {}", permission_word(state));
  // Only a denial opens the settings page. If it cannot be opened, that is logged and the page
  // still gets its state.
  if (state == Permission::Denied) {
    if (auto opened = call.app->opener().open_url("ms-settings:privacy-microphone"); !opened)
      log::warn(log_target, "app setup: cannot open the microphone privacy settings: {}",
                text::error_for_log(opened.error()));
  }
  co_return object({{"state", json::Value(permission_word(state))}});
}

// Opening the page is this command's whole purpose, so here a failure is the reply.
rt::Task<Reply> tray_settings(Call& call, const Args&) {
  if (auto opened = call.app->opener().open_url("ms-settings:taskbar"); !opened) co_return std::unexpected(opened.error());
  co_return null_reply();
}

}  // namespace

std::vector<Command> permission_commands() {
  return {
      {"bridge_permissions_get", Gate::ServerPage, {}, get},
      {"bridge_permissions_request", Gate::ServerPage, {{"kind", ArgKind::Text}}, request},
      {"bridge_open_tray_settings", Gate::ServerPage, {}, tray_settings},
  };
}

}  // namespace vornu::bridge

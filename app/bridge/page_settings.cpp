/*
 * Answers the page's commands for speaker names, the muted-talk warning and the app set-up, and
 * holds apply_setting, which saves a switch along with its side effects. Speaker names go through
 * apply_setting; the other two write to the settings store directly. The commands use the settings
 * store without a check, while apply_setting checks for it itself.
 */
#include "app/bridge/page_settings.hpp"

#include "app/bridge/families.hpp"
#include "app/pages/local_windows.hpp"
#include "app/shell/login_item.hpp"
#include "core/base/log.hpp"

namespace vornu::bridge {
namespace {

// The name of a switch in the account's preferences, such as "notifyOnCalls", or "callApps." and
// the app's name for a call app. No name means that the switch stays on this PC. std::get throws
// for a variant that holds neither type, so a further kind of key needs its own branch before it.
std::optional<std::string> account_key_of(const prefs::SettingSwitch& key) {
  if (const auto* app = std::get_if<CallApp>(&key)) return "callApps." + std::string(call_app_name(*app));
  switch (std::get<prefs::SwitchKey>(key)) {
    case prefs::SwitchKey::NotifyBeforeMeetings: return "notifyBeforeMeetings";
    case prefs::SwitchKey::NotifyOnCalls: return "notifyOnCalls";
    case prefs::SwitchKey::AutoStartRecording: return "autoStartRecording";
    case prefs::SwitchKey::AutoFinishRecording: return "autoFinishRecording";
    case prefs::SwitchKey::RemindBeforeMeetings: return "remindBeforeMeetings";
    default: return std::nullopt;
  }
}

// AutoFinishRecording is an account key but does not wake detection, and neither do the call-app
// switches, for which get_if gives null.
bool wakes_detection(const prefs::SettingSwitch& key) {
  const auto* k = std::get_if<prefs::SwitchKey>(&key);
  return k && (*k == prefs::SwitchKey::NotifyBeforeMeetings || *k == prefs::SwitchKey::NotifyOnCalls ||
               *k == prefs::SwitchKey::AutoStartRecording || *k == prefs::SwitchKey::RemindBeforeMeetings);
}

// Only "enabled" depends on the settings; the other two fields are fixed.
json::Value speaker_names_state(const prefs::Settings& s) {
  return object({{"supported", json::Value(true)}, {"enabled", json::Value(s.speaker_tags)},
                 {"permission", json::Value("none")}});
}

json::Value muted_talk_state(bool enabled) {
  return object({{"enabled", json::Value(enabled)}, {"permission", json::Value("none")}});
}

rt::Task<Reply> speaker_names_get(Call& call, const Args&) {
  co_return speaker_names_state(call.state->settings->snapshot());
}

// A value that is absent or not a boolean changes nothing and is not an error: the page gets the
// stored state back.
rt::Task<Reply> speaker_names_set(Call& call, const Args& args) {
  auto v = args.value("enabled");
  if (v && v->is_bool())
    (void)apply_setting(call.app, prefs::SwitchKey::SpeakerTags, v->as_bool(), "web settings");
  else
    log::warn(log_target, "bridge_speaker_names_set ignored: not a boolean");
  // Read again after the change, so the answer shows what is stored and not what was asked for.
  co_return speaker_names_state(call.state->settings->snapshot());
}

rt::Task<Reply> muted_talk_get(Call& call, const Args&) {
  co_return muted_talk_state(call.state->settings->snapshot().muted_talk_alert);
}

// Stricter than the speaker-names command: an absent or non-boolean value fails with "bad value"
// before anything is stored.
rt::Task<Reply> muted_talk_set(Call& call, const Args& args) {
  auto v = args.value("enabled");
  if (!v || !v->is_bool()) co_return std::unexpected(std::string("bad value"));
  bool on = v->as_bool();
  call.state->settings->update([on](prefs::Settings& s) { s.muted_talk_alert = on; });
  log::info(log_target, "mic: warn when talking while muted {}", on ? "on" : "off");
  // A warning already on screen goes with the switch.
  if (!on)
    if (auto& close = local_window_actions().close_muted_hint) close(call.app);
  co_return muted_talk_state(on);
}

rt::Task<Reply> setup_get(Call& call, const Args&) {
  co_return object({{"done", json::Value(call.state->settings->snapshot().app_setup_done)}});
}

rt::Task<Reply> setup_complete(Call& call, const Args&) {
  auto& settings = *call.state->settings;
  // Repeating the command is harmless: once the flag is set, nothing is written or logged again
  // and the answer is the same.
  if (!settings.snapshot().app_setup_done) {
    settings.update([](prefs::Settings& s) { s.app_setup_done = true; });
    log::info(log_target, "app setup: done on this PC");
  }
  co_return object({{"done", json::Value(true)}});
}

}  // namespace

std::expected<void, std::string> apply_setting(const shell::App& app, prefs::SettingSwitch key, bool on,
                                               std::string_view source) {
  auto st = app ? app->try_state<state::AppState>() : nullptr;
  // With no app state or settings store nothing is saved, and that counts as success.
  if (!st || !st->settings) return {};
  auto& settings = *st->settings;
  // Open at login has its own path and returns from it, so it does not reach the account's
  // preferences or detection.
  if (const auto* k = std::get_if<prefs::SwitchKey>(&key); k && *k == prefs::SwitchKey::LaunchAtLogin) {
    auto login = app->try_state<login_item::LoginItem>();
    if (!login || !st->registry) return std::unexpected(std::string("open at login is not available"));
    // The system's entry is changed before the setting is saved. If that fails, the saved setting
    // keeps its old value and the error text goes to the caller.
    if (auto set = login_item::set_open_at_login(*login, *st->registry, on); !set) return set;
    prefs::save_settings(settings);
    prefs::save_settings_with(settings, key, on);
    return {};
  }
  // For an account key the save runs in the callback of record_local_change, which ties it to the
  // pending change. A key without an account name, or any key while there is no account store, is
  // saved directly.
  if (auto account_key = account_key_of(key); account_key && st->account_prefs) {
    notification_prefs::record_local_change(st->account_prefs, *account_key,
                                            [&](AccountPrefsStore&) { prefs::save_settings_with(settings, key, on); });
  } else {
    prefs::save_settings_with(settings, key, on);
  }
  // Comes after the save, so that detection finds the new value when it wakes. Turning a switch
  // off sends no wake-up.
  if (on && wakes_detection(key))
    if (auto d = app->try_state<state::Detection>()) d->refresh_requested.notify_one();
  if (const auto* k = std::get_if<prefs::SwitchKey>(&key); k && *k == prefs::SwitchKey::SpeakerTags)
    log::info(log_target, "speaker tags: setting {} ({})", on ? "on" : "off", source);
  return {};
}

// The "enabled" arguments are declared as optional values because the handlers check the type
// themselves and treat a wrong one differently.
std::vector<Command> page_setting_commands() {
  return {
      {"bridge_speaker_names_get", Gate::ServerPage, {}, speaker_names_get},
      {"bridge_speaker_names_set", Gate::ServerPage, {{"enabled", ArgKind::OptionalValue}}, speaker_names_set},
      {"bridge_muted_talk_get", Gate::ServerPage, {}, muted_talk_get},
      {"bridge_muted_talk_set", Gate::ServerPage, {{"enabled", ArgKind::OptionalValue}}, muted_talk_set},
      {"bridge_setup_get", Gate::ServerPage, {}, setup_get},
      {"bridge_setup_complete", Gate::ServerPage, {}, setup_complete},
  };
}

}  // namespace vornu::bridge

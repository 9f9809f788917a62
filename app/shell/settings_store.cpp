/*
 * Keeps the user's settings in memory and in a JSON file, with `SettingsStore::update` carrying
 * each change from the one to the other. At start-up `open_settings_store` reads the file, cleans
 * the values, adds the registry policy and an environment switch, and hands out the store. A
 * snapshot copies the settings under one lock; an update changes them under that lock and writes a
 * full copy to disk under a second one, which keeps saves in order. The account preferences are a
 * view over the same settings, with a merge step of their own.
 */
#include "app/shell/settings_store.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/system/utf8_path.hpp"

namespace vornu::json {

// `spent` is optional because `write_settings_json` leaves it out when false; `id` and `at` are
// written with each entry and are required.
template <>
struct Decode<SeenMeeting> {
  static Result<void> read(const Value& v, SeenMeeting& out) {
    return Record("SeenMeeting").required("id", out.id).required("at", out.at).optional("spent", out.spent).read(v);
  }
};

template <>
struct Decode<RemindedMeeting> {
  static Result<void> read(const Value& v, RemindedMeeting& out) {
    return Record("RemindedMeeting").required("key", out.key).required("at", out.at).read(v);
  }
};

}  // namespace vornu::json

namespace vornu::prefs {
namespace {

constexpr std::string_view target = "vornu::prefs";

json::Value strings(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

bool key_char(char c) {
  return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Accepts 1 to 64 characters, each an ASCII letter, a digit, `-` or `_`. The tenant key from the
// file and the one from policy pass the same test.
bool valid_key_text(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), key_char);
}

// Keeps the entries that `valid` accepts, the first of repeated ones, in their order.
template <class Valid>
void keep_first_valid(std::vector<std::string>& items, Valid valid) {
  // A text is compared before it is moved out, so a repeated entry is still intact when tested.
  // With x refused, the list a, x, a, b becomes a, b.
  std::vector<std::string> kept;
  for (auto& s : items)
    if (valid(s) && std::find(kept.begin(), kept.end(), s) == kept.end()) kept.push_back(std::move(s));
  items = std::move(kept);
}

void remove_all(std::vector<std::string>& items, std::string_view name) {
  std::erase_if(items, [&](const std::string& s) { return s == name; });
}

// Has the form of the account's preference keys: "facetime" gives "callApps.facetime".
std::string pref_key(std::string_view app) { return "callApps." + std::string(app); }

}  // namespace

// ---- The file

std::string write_settings_json(const Settings& s) {
  // Members are written in this fixed order. Unset optionals, empty lists and some flags that are
  // false are left out, and the reader then keeps whatever a fresh `Settings` holds. A name
  // changed here must change in `read_settings_json` too, or the value is lost at the next start.
  json::Object o;
  auto add = [&o](std::string_view key, json::Value v) { o.push_back(json::Member{std::string(key), std::move(v)}); };
  add("keepOriginals", s.keep_originals);
  add("consentGiven", s.consent_given);
  add("consentVersion", s.consent_version);
  if (s.tenant_key) add("tenantKey", *s.tenant_key);
  add("notifyBeforeMeetings", s.notify_before_meetings);
  add("notifyOnCalls", s.notify_on_calls);
  add("autoStartRecording", s.auto_start_recording);
  add("autoFinishRecording", s.auto_finish_recording);
  if (s.auto_finish_migrated) add("autoFinishMigrated", true);
  if (s.auto_record_policy) add("autoRecordPolicy", json::sorted_keys(*s.auto_record_policy));
  if (!s.call_apps_off.empty()) add("callAppsOff", strings(s.call_apps_off));
  add("moveBesideMeeting", s.move_beside_meeting);
  add("remindBeforeMeetings", s.remind_before_meetings);
  if (!s.account_prefs_dirty.empty()) add("accountPrefsDirty", strings(s.account_prefs_dirty));
  if (s.account_prefs_dirty_owner) add("accountPrefsDirtyOwner", *s.account_prefs_dirty_owner);
  if (s.account_prefs_cache_owner) add("accountPrefsCacheOwner", *s.account_prefs_cache_owner);
  if (s.account_facetime) add("accountFacetime", *s.account_facetime);
  add("launchAtLogin", s.launch_at_login);
  add("launchAtLoginRegistered", s.launch_at_login_registered);
  if (!s.prompted_meetings.empty()) {
    json::Array a;
    for (const auto& m : s.prompted_meetings) {
      json::Object e{{"id", m.id}, {"at", m.at}};
      if (m.spent) e.push_back({"spent", true});
      a.emplace_back(std::move(e));
    }
    add("promptedMeetings", std::move(a));
  }
  if (!s.reminded_meetings.empty()) {
    json::Array a;
    for (const auto& m : s.reminded_meetings) a.emplace_back(json::Object{{"key", m.key}, {"at", m.at}});
    add("remindedMeetings", std::move(a));
  }
  add("speakerTags", s.speaker_tags);
  if (s.speaker_tags_debug) add("speakerTagsDebug", true);
  if (s.speaker_tags_lag_sec) add("speakerTagsLagSec", *s.speaker_tags_lag_sec);  // non-finite: null
  if (s.live_captions) add("liveCaptions", *s.live_captions);
  if (s.vornu_lang) add("vornuLang", *s.vornu_lang);
  if (s.vornu_lang_from_bridge) add("vornuLangFromBridge", true);
  if (s.app_setup_done) add("appSetupDone", true);
  if (s.mic_device_id) add("micDeviceId", *s.mic_device_id);
  if (s.system_audio_source) add("systemAudioSource", *s.system_audio_source);
  add("mutedTalkAlert", s.muted_talk_alert);
  return json::write(json::Value(std::move(o)), json::Layout::Pretty);
}

// Fills a fresh `Settings`, so a member missing from the document keeps its default and a file
// written before that member existed stays readable. A syntax error or a member that fails to
// decode gives an error and no partial settings, even if earlier members had been read.
json::Result<Settings> read_settings_json(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  Settings s;
  auto r = json::Record("Settings")
               .optional("keepOriginals", s.keep_originals)
               .optional("consentGiven", s.consent_given)
               .optional("consentVersion", s.consent_version)
               .optional("tenantKey", s.tenant_key)
               .optional("notifyBeforeMeetings", s.notify_before_meetings)
               .optional("notifyOnCalls", s.notify_on_calls)
               .optional("autoStartRecording", s.auto_start_recording)
               .optional("autoFinishRecording", s.auto_finish_recording)
               .optional("autoFinishMigrated", s.auto_finish_migrated)
               .optional("autoRecordPolicy", s.auto_record_policy)
               .optional("callAppsOff", s.call_apps_off)
               .optional("moveBesideMeeting", s.move_beside_meeting)
               .optional("remindBeforeMeetings", s.remind_before_meetings)
               .optional("accountPrefsDirty", s.account_prefs_dirty)
               .optional("accountPrefsDirtyOwner", s.account_prefs_dirty_owner)
               .optional("accountPrefsCacheOwner", s.account_prefs_cache_owner)
               .optional("accountFacetime", s.account_facetime)
               .optional("launchAtLogin", s.launch_at_login)
               .optional("launchAtLoginRegistered", s.launch_at_login_registered)
               .optional("promptedMeetings", s.prompted_meetings)
               .optional("remindedMeetings", s.reminded_meetings)
               .optional("speakerTags", s.speaker_tags)
               .optional("speakerTagsDebug", s.speaker_tags_debug)
               .optional("speakerTagsLagSec", s.speaker_tags_lag_sec)
               .optional("liveCaptions", s.live_captions)
               .optional("vornuLang", s.vornu_lang)
               .optional("vornuLangFromBridge", s.vornu_lang_from_bridge)
               .optional("appSetupDone", s.app_setup_done)
               .optional("micDeviceId", s.mic_device_id)
               .optional("systemAudioSource", s.system_audio_source)
               .optional("mutedTalkAlert", s.muted_talk_alert)
               .read(*doc);
  if (!r) return std::unexpected(r.error());
  return s;
}

// ---- Start-up

void clean_up_settings(Settings& s) {
  // Bad values are dropped one by one, so a single bad member does not cost the user the rest of
  // the settings. A dropped optional then reads as never set.
  if (s.tenant_key && !valid_key_text(*s.tenant_key)) s.tenant_key.reset();
  keep_first_valid(s.call_apps_off, [](const std::string& n) { return call_app_from_name(n).has_value(); });
  keep_first_valid(s.account_prefs_dirty, [](const std::string& k) {
    return std::find(account_pref_keys.begin(), account_pref_keys.end(), k) != account_pref_keys.end();
  });
  if (s.vornu_lang && *s.vornu_lang != "en" && *s.vornu_lang != "ja") s.vornu_lang.reset();
  if (s.mic_device_id && (s.mic_device_id->empty() || s.mic_device_id->size() > 512)) s.mic_device_id.reset();
  if (s.system_audio_source && !parse_system_audio_source(s.system_audio_source)) s.system_audio_source.reset();
  // Below the version recording needs, so consent is asked again.
  if (s.consent_given && s.consent_version == 0) s.consent_version = 1;
}

// Gives the tenant key set by machine policy, or nothing when the value is missing or malformed.
// The text is taken as UTF-16, loses its closing nulls and outer blanks, and must then pass
// `valid_key_text`.
std::optional<std::string> read_policy_tenant_key(const platform::Registry& registry) {
  auto raw = registry.read_sz(platform::Hive::LocalMachine, policy_key_path, policy_value_name, 256);
  if (!raw) return std::nullopt;
  std::u16string_view units(*raw);
  while (!units.empty() && units.back() == u'\0') units.remove_suffix(1);
  std::string value = text::utf16_to_utf8_lossy(units);
  auto trimmed = text::trim(value);
  if (!valid_key_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// Only the value 1 switches it on, with blanks around it allowed; "true" or "yes" does not.
bool speaker_tags_debug_from_env(const platform::Environment& env) {
  auto v = env.get("SPEAKER_TAGS_DEBUG");
  return v && text::trim(*v) == "1";
}

// A missing or unreadable file still gives a working store, over default settings. The file is not
// touched here: one that exists but could not be read is only marked, and a later `update` moves
// it aside before writing.
std::shared_ptr<SettingsStore> open_settings_store(const std::filesystem::path& data_folder,
                                                   const platform::Registry& registry,
                                                   const platform::Environment& env) {
  auto policy = read_policy_tenant_key(registry);
  auto path = data_folder / settings_file_name;
  Settings settings;
  bool read_ok = false;
  if (auto bytes = fs::read_file(path)) {
    if (auto read = read_settings_json(*bytes)) {
      settings = std::move(*read);
      read_ok = true;
    }
  }
  std::error_code ec;
  // Looks at the entry itself and not at a link's target, so a dangling link counts as present. A
  // file that is there but could not be read or parsed must be told from one that never existed,
  // because only the former has to be kept.
  bool present = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
  clean_up_settings(settings);
  auto store = std::make_shared<SettingsStore>(std::move(path), std::move(policy), std::move(settings),
                                               speaker_tags_debug_from_env(env));
  if (present && !read_ok) store->keep_unreadable_file();
  return store;
}

std::shared_ptr<SettingsStore> open_settings_store(const std::filesystem::path& data_folder) {
  return open_settings_store(data_folder, platform::system_registry(), platform::system_environment());
}

// ---- The store

SettingsStore::SettingsStore(std::filesystem::path path, std::optional<std::string> policy_tenant_key,
                             Settings settings, bool speaker_tags_debug_flag)
    : path_(std::move(path)),
      policy_tenant_key_(std::move(policy_tenant_key)),
      settings_(std::move(settings)),
      speaker_tags_debug_flag_(speaker_tags_debug_flag) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void SettingsStore::keep_unreadable_file() {
  std::lock_guard save(save_mutex_);
  keep_unreadable_ = true;
}

// Changes the settings in memory, then writes the whole set to disk. `save_mutex_` is held
// throughout, so two updates reach the file in the order they reached memory. `settings_mutex_` is
// held only for the change and the copy, so a snapshot need not wait for the disk. `change` runs
// under both locks and must not call back into the store. A failed save is logged, and the change
// stays in memory to be written with the next update.
void SettingsStore::update(const std::function<void(Settings&)>& change) {
  std::lock_guard save(save_mutex_);
  Settings copy;
  {
    std::lock_guard lock(settings_mutex_);
    change(settings_);
    copy = settings_;
  }
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    // Returning here leaves `keep_unreadable_` set, so the old file is still moved aside by a
    // later save.
    if (ec) {
      log::warn(target, "cannot save settings: {}", ec.message());
      return;
    }
  }
  if (keep_unreadable_) {
    // The user's consent, microphone and language may still be recoverable from it by hand.
    auto bad = path_;
    bad += ".bad";
    // The rename comes before the write, because the replacement below would otherwise destroy the
    // old content.
    std::filesystem::rename(path_, bad, ec);
    // The file may have been removed since start-up; then there is nothing to keep and no warning
    // is due.
    if (ec && ec != std::errc::no_such_file_or_directory)
      log::warn(target, "cannot keep the unreadable settings as {}: {}", system::path_to_utf8(bad), ec.message());
    keep_unreadable_ = false;
    ec.clear();
  }
  // The temporary is flushed to disk before it replaces the file, so a power loss leaves
  // either the old or the new settings, never an empty file.
  auto written = fs::replace_file(path_, fs::json_tmp_path(path_), write_settings_json(copy));
  if (!written) log::warn(target, "cannot save settings: {}", written.error().message());
}

// Works on one snapshot, so the fields belong to the same moment. `call_apps_off` lists the apps
// switched off, so an app absent from it is on. The name "facetime" has a field of its own and is
// on when that is unset.
AccountPrefs SettingsStore::local_account_prefs() const {
  auto s = snapshot();
  AccountPrefs p;
  p.remind_before_meetings = s.remind_before_meetings;
  p.notify_before_meetings = s.notify_before_meetings;
  p.notify_on_calls = s.notify_on_calls;
  p.auto_start_recording = s.auto_start_recording;
  p.auto_finish_recording = s.auto_finish_recording;
  p.call_apps.clear();
  for (auto name : call_app_names) {
    bool on = name == "facetime"
                  ? s.account_facetime.value_or(true)
                  : std::find(s.call_apps_off.begin(), s.call_apps_off.end(), name) == s.call_apps_off.end();
    p.call_apps.emplace(std::string(name), on);
  }
  return p;
}

// Takes the account's values into the local settings in one update, hence with one save. Keys in
// `skip` keep their local value: with "notifyOnCalls" in it that field stays as it is, and
// "callApps." before an app's name does the same for that app.
void SettingsStore::apply_account_prefs(const AccountPrefs& prefs, const PrefKeySet& skip) {
  update([&](Settings& s) {
    auto take = [&](std::string_view key, bool& field, bool value) {
      if (!skip.contains(std::string(key))) field = value;
    };
    take("remindBeforeMeetings", s.remind_before_meetings, prefs.remind_before_meetings);
    take("notifyBeforeMeetings", s.notify_before_meetings, prefs.notify_before_meetings);
    take("notifyOnCalls", s.notify_on_calls, prefs.notify_on_calls);
    take("autoStartRecording", s.auto_start_recording, prefs.auto_start_recording);
    take("autoFinishRecording", s.auto_finish_recording, prefs.auto_finish_recording);
    for (auto name : call_app_names) {
      if (skip.contains(pref_key(name))) continue;
      auto it = prefs.call_apps.find(std::string(name));
      bool on = it == prefs.call_apps.end() ? true : it->second;
      if (name == "facetime") {
        s.account_facetime = on;
        continue;
      }
      // The name is removed before it may be added, so the list holds it at most once.
      remove_all(s.call_apps_off, name);
      if (!on) s.call_apps_off.emplace_back(name);
    }
  });
}

PrefKeySet SettingsStore::dirty_pref_keys() const {
  return read_locked([](const Settings& s) { return PrefKeySet(s.account_prefs_dirty.begin(), s.account_prefs_dirty.end()); });
}

void SettingsStore::set_dirty_pref_keys(const PrefKeySet& keys) {
  update([&](Settings& s) { s.account_prefs_dirty.assign(keys.begin(), keys.end()); });
}

std::optional<std::string> SettingsStore::dirty_prefs_owner() const {
  return read_locked([](const Settings& s) { return s.account_prefs_dirty_owner; });
}

void SettingsStore::set_dirty_prefs_owner(std::optional<std::string> owner) {
  update([&](Settings& s) { s.account_prefs_dirty_owner = owner; });
}

std::optional<std::string> SettingsStore::prefs_cache_owner() const {
  return read_locked([](const Settings& s) { return s.account_prefs_cache_owner; });
}

void SettingsStore::set_prefs_cache_owner(std::optional<std::string> owner) {
  update([&](Settings& s) { s.account_prefs_cache_owner = owner; });
}

bool SettingsStore::auto_finish_migrated() const {
  return read_locked([](const Settings& s) { return s.auto_finish_migrated; });
}

void SettingsStore::mark_auto_finish_migrated() {
  update([](Settings& s) { s.auto_finish_migrated = true; });
}

// Both must hold: consent was given, and for a version no older than the current one. Raising
// `current_consent_version` therefore makes earlier consents insufficient until they are renewed.
bool consent_current(const Settings& s) { return s.consent_given && s.consent_version >= current_consent_version; }

bool SettingsStore::consent_ok() const {
  return read_locked([](const Settings& s) { return consent_current(s); });
}

bool SettingsStore::keep_originals() const {
  return read_locked([](const Settings& s) { return s.keep_originals; });
}

bool SettingsStore::speaker_tags_enabled() const {
  return read_locked([](const Settings& s) { return s.speaker_tags; });
}

// The environment switch wins and is fixed when the store is built; the stored setting is asked
// only without it.
bool SettingsStore::speaker_tags_debug() const {
  if (speaker_tags_debug_flag_) return true;
  return read_locked([](const Settings& s) { return s.speaker_tags_debug; });
}

// Gives seconds in the range 0 to 5: 7.5 becomes 5 and -1 becomes 0. An unset or non-finite value
// gives 0. That test must come before the clamp, because comparisons with NaN are false and `min`
// and `max` would let it through here.
double SettingsStore::speaker_tags_lag_sec() const {
  auto lag = read_locked([](const Settings& s) { return s.speaker_tags_lag_sec; });
  if (!lag || !std::isfinite(*lag)) return 0.0;
  return std::min(std::max(*lag, 0.0), 5.0);
}

std::optional<std::string> SettingsStore::mic_device_id() const {
  return read_locked([](const Settings& s) { return s.mic_device_id; });
}

// When the stored text gives no target, the answer is an explicit `SystemAudioNone`, so callers
// need not handle an empty result.
SystemAudioTarget SettingsStore::system_audio_source() const {
  auto text = read_locked([](const Settings& s) { return s.system_audio_source; });
  return parse_system_audio_source(text).value_or(SystemAudioTarget{SystemAudioNone{}});
}

bool SettingsStore::muted_talk_alert() const {
  return read_locked([](const Settings& s) { return s.muted_talk_alert; });
}

std::vector<SeenMeeting> SettingsStore::load_seen_meetings() const {
  return read_locked([](const Settings& s) { return s.prompted_meetings; });
}

void SettingsStore::save_seen_meetings(const std::vector<SeenMeeting>& meetings) {
  update([&](Settings& s) { s.prompted_meetings = meetings; });
}

std::vector<RemindedMeeting> SettingsStore::load_reminded_meetings() const {
  return read_locked([](const Settings& s) { return s.reminded_meetings; });
}

void SettingsStore::save_reminded_meetings(const std::vector<RemindedMeeting>& meetings) {
  update([&](Settings& s) { s.reminded_meetings = meetings; });
}

// ---- Free operations

Settings settings_snapshot(const SettingsStore& store) { return store.snapshot(); }

void update_settings(SettingsStore& store, const std::function<void(Settings&)>& change) { store.update(change); }

// Sets `launch_at_login_registered` as well as writing the file, so it is not a neutral save.
void save_settings(SettingsStore& store) {
  store.update([](Settings& s) { s.launch_at_login_registered = true; });
}

// `which` holds either a call app or a switch key. An app is turned off by listing its name in
// `call_apps_off` and on by removing it; a key sets one bool.
void save_settings_with(SettingsStore& store, SettingSwitch which, bool on) {
  store.update([&](Settings& s) {
    if (const auto* app = std::get_if<CallApp>(&which)) {
      auto name = call_app_name(*app);
      // An app without a name leaves the settings as they are, though the file is still written,
      // since this leaves only the change function and not the update.
      if (name.empty()) return;
      remove_all(s.call_apps_off, name);
      if (!on) s.call_apps_off.emplace_back(name);
      return;
    }
    switch (std::get<SwitchKey>(which)) {
      case SwitchKey::NotifyBeforeMeetings: s.notify_before_meetings = on; break;
      case SwitchKey::NotifyOnCalls: s.notify_on_calls = on; break;
      case SwitchKey::AutoStartRecording: s.auto_start_recording = on; break;
      case SwitchKey::AutoFinishRecording: s.auto_finish_recording = on; break;
      case SwitchKey::LaunchAtLogin: s.launch_at_login = on; break;
      case SwitchKey::SpeakerTags: s.speaker_tags = on; break;
      case SwitchKey::MoveBesideMeeting: s.move_beside_meeting = on; break;
      case SwitchKey::RemindBeforeMeetings: s.remind_before_meetings = on; break;
    }
  });
}

}  // namespace vornu::prefs

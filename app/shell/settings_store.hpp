#pragma once
// The user's local settings: the `Settings` record, its file "settings.json", and the one
// settings store that every reader and writer of settings goes through.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/meeting_detect/call_app.hpp"
#include "core/settings/settings_interfaces.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"

namespace vornu::prefs {

// The consent the program asks for now; consent given to an earlier text counts as none.
inline constexpr std::uint32_t current_consent_version = 4;

// Fields in the order of the file.
struct Settings;
bool consent_current(const Settings& s);

struct Settings {
  bool keep_originals = false;
  bool consent_given = false;
  std::uint32_t consent_version = 0;
  std::optional<std::string> tenant_key;
  bool notify_before_meetings = true;
  bool notify_on_calls = true;
  bool auto_start_recording = false;
  bool auto_finish_recording = true;
  bool auto_finish_migrated = false;
  std::optional<json::Value> auto_record_policy;  // meeting detection's; stored as given
  std::vector<std::string> call_apps_off;
  bool move_beside_meeting = true;
  bool remind_before_meetings = true;
  std::vector<std::string> account_prefs_dirty;
  std::optional<std::string> account_prefs_dirty_owner;
  std::optional<std::string> account_prefs_cache_owner;
  std::optional<bool> account_facetime;
  bool launch_at_login = true;
  bool launch_at_login_registered = false;
  std::vector<SeenMeeting> prompted_meetings;
  std::vector<RemindedMeeting> reminded_meetings;
  bool speaker_tags = false;
  bool speaker_tags_debug = false;
  std::optional<double> speaker_tags_lag_sec;
  std::optional<bool> live_captions;
  std::optional<std::string> vornu_lang;
  bool vornu_lang_from_bridge = false;
  bool app_setup_done = false;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> system_audio_source;
  bool muted_talk_alert = true;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::string_view policy_key_path = "Software\\Policies\\KESTRAN\\Vornu";
inline constexpr std::string_view policy_value_name = "TenantKey";

// The twelve account-preference keys: the five booleans, then "callApps." and each name.
inline constexpr std::array<std::string_view, 12> account_pref_keys = {
    "remindBeforeMeetings", "notifyBeforeMeetings", "notifyOnCalls",    "autoStartRecording",
    "autoFinishRecording",  "callApps.zoom",        "callApps.teams",   "callApps.webex",
    "callApps.slack",       "callApps.facetime",    "callApps.whatsapp", "callApps.browser"};

// The file's text: pretty JSON, keys in field order, each only as its writing rule allows.
std::string write_settings_json(const Settings& settings);
// Strict: a syntax fault, a repeated known key or a value of the wrong type fails the whole
// read; unknown keys are skipped; missing keys take their defaults.
json::Result<Settings> read_settings_json(std::string_view bytes);

// The start-up clean-up of values outside their allowed range, key by key.
void clean_up_settings(Settings& settings);

// The group-policy organisation key: 1 to 64 of "-", "_", ASCII digits and letters after
// trimming, else none.
std::optional<std::string> read_policy_tenant_key(const platform::Registry& registry);

// True when SPEAKER_TAGS_DEBUG, trimmed, is exactly "1".
bool speaker_tags_debug_from_env(const platform::Environment& env);

// One switchable setting of `save_settings_with`.
enum class SwitchKey : std::uint8_t {
  NotifyBeforeMeetings,
  NotifyOnCalls,
  AutoStartRecording,
  AutoFinishRecording,
  LaunchAtLogin,
  SpeakerTags,
  MoveBesideMeeting,
  RemindBeforeMeetings,
};
using SettingSwitch = std::variant<SwitchKey, CallApp>;

class SettingsStore final : public AccountPrefsStore,
                            public RecorderPrefs,
                            public SeenMeetingStore,
                            public RemindedMeetingStore {
 public:
  SettingsStore(std::filesystem::path path, std::optional<std::string> policy_tenant_key, Settings settings,
                bool speaker_tags_debug_flag);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The file at `path()` could not be read as settings: the first save keeps it beside the new
  // one as "settings.json.bad" instead of replacing it.
  void keep_unreadable_file();
  const std::optional<std::string>& policy_tenant_key() const { return policy_tenant_key_; }
  bool speaker_tags_debug_flag() const { return speaker_tags_debug_flag_; }

  // A copy taken under the settings lock.
  Settings snapshot() const;
  // Applies `change` and rewrites the whole file (also when nothing changed). Holds the save
  // lock across the file work and the settings lock only for the change and its copy. A
  // failure is logged ("cannot save settings: {}"), never returned; memory keeps the change.
  // `change` runs under the settings lock and must not call back into the store.
  void update(const std::function<void(Settings&)>& change);

  // AccountPrefsStore
  AccountPrefs local_account_prefs() const override;
  void apply_account_prefs(const AccountPrefs& prefs, const PrefKeySet& skip) override;
  PrefKeySet dirty_pref_keys() const override;
  void set_dirty_pref_keys(const PrefKeySet& keys) override;
  std::optional<std::string> dirty_prefs_owner() const override;
  void set_dirty_prefs_owner(std::optional<std::string> owner) override;
  std::optional<std::string> prefs_cache_owner() const override;
  void set_prefs_cache_owner(std::optional<std::string> owner) override;
  bool auto_finish_migrated() const override;
  void mark_auto_finish_migrated() override;

  // RecorderPrefs
  bool consent_ok() const override;
  bool keep_originals() const override;
  bool speaker_tags_enabled() const override;
  bool speaker_tags_debug() const override;
  double speaker_tags_lag_sec() const override;
  std::optional<std::string> mic_device_id() const override;
  SystemAudioTarget system_audio_source() const override;
  bool muted_talk_alert() const override;

  // SeenMeetingStore, RemindedMeetingStore
  std::vector<SeenMeeting> load_seen_meetings() const override;
  void save_seen_meetings(const std::vector<SeenMeeting>& meetings) override;
  std::vector<RemindedMeeting> load_reminded_meetings() const override;
  void save_reminded_meetings(const std::vector<RemindedMeeting>& meetings) override;

 private:
  template <class F>
  auto read_locked(F f) const {
    std::lock_guard lock(settings_mutex_);
    return f(settings_);
  }

  const std::filesystem::path path_;
  const std::optional<std::string> policy_tenant_key_;
  mutable std::mutex settings_mutex_;  // the settings lock: a copy or an in-memory change
  Settings settings_;
  std::mutex save_mutex_;  // the save lock: taken before the settings lock, held across the write
  bool keep_unreadable_ = false;  // under the save lock
  const bool speaker_tags_debug_flag_;
};

// Opens the store once at start: the policy key, "settings.json" in `data_folder` (a file
// that cannot be read or parsed gives the defaults, silently, and stays as it is), the
// clean-up, and the debug flag. Saves nothing. Cannot fail.
std::shared_ptr<SettingsStore> open_settings_store(const std::filesystem::path& data_folder,
                                                   const platform::Registry& registry,
                                                   const platform::Environment& env);
// The same with this machine's registry and environment.
std::shared_ptr<SettingsStore> open_settings_store(const std::filesystem::path& data_folder);

Settings settings_snapshot(const SettingsStore& store);
void update_settings(SettingsStore& store, const std::function<void(Settings&)>& change);
// Marks start at login as registered.
void save_settings(SettingsStore& store);
void save_settings_with(SettingsStore& store, SettingSwitch which, bool on);

}  // namespace vornu::prefs

#pragma once
// How the core reaches the user's settings: four narrow interfaces, all implemented by the
// one settings store of the application. Every changing operation also saves the settings
// file; a failed save is logged there and never reported here.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/track.hpp"

namespace vornu {

// One meeting already prompted (an entry of `promptedMeetings`).
struct SeenMeeting {
  std::string id;
  std::int64_t at = 0;  // whole seconds since 1970-01-01T00:00:00Z
  bool spent = false;
  bool operator==(const SeenMeeting&) const = default;
};

// One reminder already shown (an entry of `remindedMeetings`); the key begins with the
// meeting's id followed by "@".
struct RemindedMeeting {
  std::string key;
  std::int64_t at = 0;  // whole seconds since 1970-01-01T00:00:00Z
  bool operator==(const RemindedMeeting&) const = default;
};

// The account's reminder, notification, call-application and auto-record preferences.
// Default-constructed it is the default value: everything on but automatic start, and every
// call application on.
struct AccountPrefs {
  bool remind_before_meetings = true;
  bool notify_before_meetings = true;
  bool notify_on_calls = true;
  std::map<std::string, bool> call_apps = {{"browser", true}, {"facetime", true}, {"slack", true},
                                           {"teams", true},   {"webex", true},    {"whatsapp", true},
                                           {"zoom", true}};
  bool auto_start_recording = false;
  bool auto_finish_recording = true;
  bool operator==(const AccountPrefs&) const = default;
};

// Account-preference keys ("notifyOnCalls", "callApps.zoom", …) in ascending byte order.
using PrefKeySet = std::set<std::string>;

class AccountPrefsStore {
 public:
  virtual ~AccountPrefsStore() = default;
  virtual AccountPrefs local_account_prefs() const = 0;
  // Copies the service's values into the settings, except the keys in `skip`; one save.
  virtual void apply_account_prefs(const AccountPrefs& prefs, const PrefKeySet& skip) = 0;
  virtual PrefKeySet dirty_pref_keys() const = 0;
  virtual void set_dirty_pref_keys(const PrefKeySet& keys) = 0;
  virtual std::optional<std::string> dirty_prefs_owner() const = 0;
  virtual void set_dirty_prefs_owner(std::optional<std::string> owner) = 0;
  virtual std::optional<std::string> prefs_cache_owner() const = 0;
  virtual void set_prefs_cache_owner(std::optional<std::string> owner) = 0;
  virtual bool auto_finish_migrated() const = 0;
  virtual void mark_auto_finish_migrated() = 0;
};

// What the recorder reads; nothing here changes or saves anything.
class RecorderPrefs {
 public:
  virtual ~RecorderPrefs() = default;
  // Consent given for version 4 or later.
  virtual bool consent_ok() const = 0;
  virtual bool keep_originals() const = 0;
  virtual bool speaker_tags_enabled() const = 0;
  virtual bool speaker_tags_debug() const = 0;
  // Seconds within 0.0 to 5.0; 0.0 when unset or not finite.
  virtual double speaker_tags_lag_sec() const = 0;
  virtual std::optional<std::string> mic_device_id() const = 0;
  // Every application's sound when unset or not understood.
  virtual SystemAudioTarget system_audio_source() const = 0;
  virtual bool muted_talk_alert() const = 0;
};

class SeenMeetingStore {
 public:
  virtual ~SeenMeetingStore() = default;
  virtual std::vector<SeenMeeting> load_seen_meetings() const = 0;
  virtual void save_seen_meetings(const std::vector<SeenMeeting>& meetings) = 0;
};

class RemindedMeetingStore {
 public:
  virtual ~RemindedMeetingStore() = default;
  virtual std::vector<RemindedMeeting> load_reminded_meetings() const = 0;
  virtual void save_reminded_meetings(const std::vector<RemindedMeeting>& meetings) = 0;
};

}  // namespace vornu

/*
 * Translates account preferences between the service's JSON, the local record and the partial
 * patch that a push sends. Incoming JSON goes through the strict record reader into the local
 * types. Outgoing values are first picked into a patch, either by a set of key names or in full,
 * and then written as the request body. Nothing is kept here between calls.
 */
#include "core/account_prefs/account_prefs.hpp"

#include <algorithm>

#include "core/meeting_detect/call_app.hpp"

namespace vornu::json {

template <>
struct Decode<AccountPrefs> {
  static Result<void> read(const Value& v, AccountPrefs& out) {
    out.call_apps.clear();  // absent reads as an empty map
    // Set before reading because the key is optional: a record without it means on, whatever value
    // the caller's object held.
    out.auto_finish_recording = true;
    return Record("AccountPrefs")
        .required("remindBeforeMeetings", out.remind_before_meetings)
        .required("notifyBeforeMeetings", out.notify_before_meetings)
        .required("notifyOnCalls", out.notify_on_calls)
        .optional("callApps", out.call_apps)
        .required("autoStartRecording", out.auto_start_recording)
        .optional("autoFinishRecording", out.auto_finish_recording)
        .read(v);
  }
};

}  // namespace vornu::json

namespace vornu::notification_prefs {

bool is_account_pref_key(std::string_view key) {
  return std::find(account_pref_keys.begin(), account_pref_keys.end(), key) != account_pref_keys.end();
}

AccountPrefs default_account_prefs() { return AccountPrefs{}; }

// Without a key the recorded owner stays as it was; it is not cleared.
void remember_prefs_owner(AccountPrefsStore& store, const std::optional<std::string>& key) {
  if (key) store.set_prefs_cache_owner(*key);
}

json::Result<AccountPrefs> read_account_prefs(const json::Value& v) {
  AccountPrefs p;
  if (auto r = json::Decode<AccountPrefs>::read(v, p); !r) return std::unexpected(r.error());
  return p;
}

json::Result<AccountPrefsState> read_account_prefs_state(const json::Value& v) {
  AccountPrefsState s;
  auto r = json::Record("AccountPrefsState")
               .required("prefs", s.prefs)
               .required("set", s.set)
               .optional("applied", s.applied)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return s;
}

// Picks the values for the named keys and leaves the other members absent, so a push cannot
// overwrite settings the user did not touch.
AccountPrefsPatch account_prefs_key_values(const AccountPrefs& prefs, const PrefKeySet& keys) {
  AccountPrefsPatch p;
  auto has = [&](std::string_view k) { return keys.contains(std::string(k)); };
  if (has("remindBeforeMeetings")) p.remindBeforeMeetings = prefs.remind_before_meetings;
  if (has("notifyBeforeMeetings")) p.notifyBeforeMeetings = prefs.notify_before_meetings;
  if (has("notifyOnCalls")) p.notifyOnCalls = prefs.notify_on_calls;
  if (has("autoStartRecording")) p.autoStartRecording = prefs.auto_start_recording;
  if (has("autoFinishRecording")) p.autoFinishRecording = prefs.auto_finish_recording;
  std::map<std::string, bool> apps;
  for (auto name : call_app_names) {
    if (!has("callApps." + std::string(name))) continue;
    auto it = prefs.call_apps.find(std::string(name));
    // An application without an entry counts as on: "callApps.zoom" with an empty map sends
    // {"zoom":true}.
    apps[std::string(name)] = it == prefs.call_apps.end() ? true : it->second;
  }
  // With no application named, the member stays absent instead of being sent as an empty object.
  if (!apps.empty()) p.callApps = std::move(apps);
  return p;
}

AccountPrefsPatch full_patch(const AccountPrefs& prefs) {
  // The values are matched by position, so this order must follow the member order of
  // AccountPrefsPatch; swapped booleans would still compile.
  return AccountPrefsPatch{prefs.remind_before_meetings, prefs.notify_before_meetings, prefs.notify_on_calls,
                           prefs.call_apps,              prefs.auto_start_recording,   prefs.auto_finish_recording};
}

std::string prefs_request_body(const AccountPrefsPatch& patch, bool first_upload) {
  json::Object prefs;
  auto add = [&](const char* key, const std::optional<bool>& v) {
    // Tests presence, not the value: a preference that is off is still sent as false.
    if (v) prefs.push_back({key, *v});
  };
  add("autoFinishRecording", patch.autoFinishRecording);
  add("autoStartRecording", patch.autoStartRecording);
  if (patch.callApps) {
    json::Object apps;
    for (const auto& [name, on] : *patch.callApps) apps.push_back({name, on});
    prefs.push_back({"callApps", std::move(apps)});
  }
  add("notifyBeforeMeetings", patch.notifyBeforeMeetings);
  add("notifyOnCalls", patch.notifyOnCalls);
  add("remindBeforeMeetings", patch.remindBeforeMeetings);
  json::Object body;
  if (first_upload) body.push_back({"firstUpload", true});
  body.push_back({"prefs", std::move(prefs)});
  // Sorting here fixes the key order at every level, for instance
  // {"firstUpload":true,"prefs":{...}}, however the members were added above.
  return json::write(json::sorted_keys(json::Value(std::move(body))), json::Layout::Compact);
}

}  // namespace vornu::notification_prefs

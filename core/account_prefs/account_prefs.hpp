#pragma once
// The account's preferences as the service exchanges them, and the twelve keys that name them.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/settings/settings_interfaces.hpp"

namespace vornu::notification_prefs {

// The five boolean keys, then "callApps." and each call application in table order.
inline constexpr std::array<std::string_view, 12> account_pref_keys = {
    "remindBeforeMeetings", "notifyBeforeMeetings", "notifyOnCalls",      "autoStartRecording",
    "autoFinishRecording",  "callApps.zoom",        "callApps.teams",     "callApps.webex",
    "callApps.slack",       "callApps.facetime",    "callApps.whatsapp",  "callApps.browser"};

bool is_account_pref_key(std::string_view key);

struct AccountPrefsState {
  AccountPrefs prefs;
  bool set = false;
  std::optional<bool> applied;
};

// The members a push sends; absent members are not sent.
struct AccountPrefsPatch {
  std::optional<bool> remindBeforeMeetings;
  std::optional<bool> notifyBeforeMeetings;
  std::optional<bool> notifyOnCalls;
  std::optional<std::map<std::string, bool>> callApps;
  std::optional<bool> autoStartRecording;
  std::optional<bool> autoFinishRecording;
  bool operator==(const AccountPrefsPatch&) const = default;
};

AccountPrefs default_account_prefs();

// Records `key` (when present) as the account whose preferences the local copy holds.
void remember_prefs_owner(AccountPrefsStore& store, const std::optional<std::string>& key);

// Strict: any order, unknown keys skipped, a repeated key fails ("duplicate field `…`"), a
// missing required key fails ("missing field `…`"); the positional array form is accepted.
json::Result<AccountPrefs> read_account_prefs(const json::Value& v);
json::Result<AccountPrefsState> read_account_prefs_state(const json::Value& v);

AccountPrefsPatch account_prefs_key_values(const AccountPrefs& prefs, const PrefKeySet& keys);
// Every member of the record (the first upload).
AccountPrefsPatch full_patch(const AccountPrefs& prefs);

// {"firstUpload":true (only for a first upload),"prefs":{…}}, keys in ascending order, compact.
std::string prefs_request_body(const AccountPrefsPatch& patch, bool first_upload);

}  // namespace vornu::notification_prefs

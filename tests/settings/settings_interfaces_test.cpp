/*
 * Checks the settings store through the narrow interfaces that other parts use: recorder
 * preferences, account preferences and the two meeting lists. Each test hands the store a ready
 * record, so no file has to exist first. Reads turn raw fields into usable values, for instance by
 * clamping or by filling in defaults. Setters change the record in memory and save it at once,
 * which is why many tests end by reading settings.json and comparing it with the snapshot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "app/shell/settings_store.hpp"
#include "support/log_capture.hpp"
#include "temp_folder.hpp"

namespace vornu::prefs {
namespace {

class Interfaces : public ::testing::Test {
 protected:
  // Each call builds a new store on the same path. When a test makes several, the file holds
  // whatever the last save wrote.
  std::shared_ptr<SettingsStore> with(Settings s, bool debug_flag = false) {
    return std::make_shared<SettingsStore>(dir.path() / "settings.json", std::nullopt, std::move(s), debug_flag);
  }
  // GoogleTest builds a new fixture object for each test, so no settings file carries over from
  // one test to the next.
  testing::TempFolder dir;
};

// Consent counts only if it was given and its version is at least 4. Version 9 without consent
// fails, and so does a given consent at version 3. The largest 32-bit value passes, so the
// comparison has to stay unsigned.
TEST_F(Interfaces, ConsentNeedsVersionFour) {
  const std::tuple<bool, std::uint32_t, bool> cases[] = {
      {true, 3, false}, {true, 4, true}, {false, 9, false}, {true, 0, false}, {true, 4294967295u, true}};
  for (const auto& [given, version, ok] : cases) {
    Settings s;
    s.consent_given = given;
    s.consent_version = version;
    std::shared_ptr<RecorderPrefs> prefs = with(s);
    EXPECT_EQ(prefs->consent_ok(), ok) << given << " " << version;
  }
}

// The stored lag is limited to 0 to 5 when it is read: -1.5 gives 0 and 7.5 gives 5. Infinity
// gives 0, not 5, so values that are not finite have to be sorted out before the limits apply. The
// -0.0 row passes for either zero, since the two compare equal.
TEST_F(Interfaces, SpeakerTagsLagIsClamped) {
  const std::pair<std::optional<double>, double> cases[] = {
      {-1.5, 0.0}, {7.5, 5.0}, {2.25, 2.25}, {std::nullopt, 0.0},
      {std::numeric_limits<double>::infinity(), 0.0}, {std::nan(""), 0.0}, {5.0, 5.0}, {-0.0, 0.0}};
  for (const auto& [lag, want] : cases) {
    Settings s;
    s.speaker_tags_lag_sec = lag;
    EXPECT_EQ(with(s)->speaker_tags_lag_sec(), want);
  }
}

TEST_F(Interfaces, RecorderReads) {
  Settings s;
  s.keep_originals = true;
  s.speaker_tags = true;
  s.mic_device_id = "mic-1";
  s.muted_talk_alert = false;
  s.system_audio_source = "output:spk";
  auto store = with(s);
  // The reference looks at the live store, so the updates made further down show through it
  // without fetching it again.
  const RecorderPrefs& prefs = *store;
  EXPECT_TRUE(prefs.keep_originals());
  EXPECT_TRUE(prefs.speaker_tags_enabled());
  EXPECT_FALSE(prefs.speaker_tags_debug());
  EXPECT_EQ(prefs.mic_device_id(), "mic-1");
  EXPECT_FALSE(prefs.muted_talk_alert());
  // The "output:" prefix is taken off and the rest becomes the device id, here "spk". With nothing
  // after the prefix the value does not parse.
  EXPECT_EQ(prefs.system_audio_source(), SystemAudioTarget{SystemAudioOutput{"spk"}});

  // A value that does not parse reads as every application's sound.
  store->update([](Settings& x) { x.system_audio_source = "output:"; });
  EXPECT_EQ(prefs.system_audio_source(), SystemAudioTarget{SystemAudioNone{}});
  store->update([](Settings& x) { x.system_audio_source = "meeting-app"; });
  EXPECT_EQ(prefs.system_audio_source(), SystemAudioTarget{SystemAudioMeetingApp{}});

  // Debug output is on if either source says so: the field in the record, or the flag given when
  // the store is built. The two stores below turn on one source each.
  Settings debug;
  debug.speaker_tags_debug = true;
  EXPECT_TRUE(with(debug)->speaker_tags_debug());
  EXPECT_TRUE(with(Settings{}, true)->speaker_tags_debug());
}

// The record lists only the applications that are off, while the result has an entry for all
// seven. Here zoom and teams become false and the other five true.
TEST_F(Interfaces, LocalAccountPrefs) {
  Settings s;
  s.call_apps_off = {"zoom", "teams"};
  s.notify_on_calls = false;
  s.auto_start_recording = true;
  auto p = with(s)->local_account_prefs();
  EXPECT_FALSE(p.notify_on_calls);
  EXPECT_TRUE(p.auto_start_recording);
  const std::map<std::string, bool> want = {{"zoom", false},   {"teams", false},   {"webex", true},  {"slack", true},
                                            {"facetime", true}, {"whatsapp", true}, {"browser", true}};
  EXPECT_EQ(p.call_apps, want);

  // FaceTime follows accountFacetime alone.
  s.call_apps_off = {"facetime"};
  s.account_facetime = false;
  p = with(s)->local_account_prefs();
  EXPECT_FALSE(p.call_apps.at("facetime"));
  // Without a value FaceTime counts as on, although the list still names it.
  s.account_facetime.reset();
  EXPECT_TRUE(with(s)->local_account_prefs().call_apps.at("facetime"));
}

TEST_F(Interfaces, ApplyAccountPrefs) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::map<std::string, bool> call_apps;
    // Keys the call must leave alone: a switch by its own name, an application as "callApps." and
    // its name.
    PrefKeySet skip;
    std::vector<std::string> after;
    // Kept apart from the list because apply_account_prefs stores FaceTime in account_facetime,
    // not in call_apps_off.
    std::optional<bool> facetime;
  };
  // An application missing from the map counts as on, so an empty map clears the list. Those that
  // are off are put at the end in table order, even if they were listed before: teams, with zoom,
  // teams and browser turned off, becomes zoom, teams, browser. A skipped key keeps its old state,
  // which for FaceTime can also mean no value.
  const Case cases[] = {
      {"empty map turns every application on", {"zoom", "teams", "webex", "slack", "whatsapp", "browser"}, {}, {}, {}, true},
      {"teams and facetime off", {"teams", "slack"}, {{"teams", false}, {"facetime", false}}, {}, {"teams"}, false},
      {"skipped zoom stays", {"zoom", "teams"}, {{"zoom", true}, {"teams", true}}, {"callApps.zoom"}, {"zoom"}, true},
      {"turned off go to the end in table order", {"teams"}, {{"browser", false}, {"zoom", false}, {"teams", false}},
       {}, {"zoom", "teams", "browser"}, true},
      {"skipped facetime stays absent", {}, {}, {"callApps.facetime"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Settings s;
    s.call_apps_off = c.before;
    auto store = with(s);
    AccountPrefs prefs;
    prefs.call_apps = c.call_apps;
    store->apply_account_prefs(prefs, c.skip);
    auto got = store->snapshot();
    EXPECT_EQ(got.call_apps_off, c.after) << c.name;
    EXPECT_EQ(got.account_facetime, c.facetime) << c.name;
  }

  Settings s;
  auto store = with(s);
  AccountPrefs prefs;
  prefs.remind_before_meetings = false;
  prefs.notify_before_meetings = false;
  prefs.notify_on_calls = false;
  prefs.auto_start_recording = true;
  prefs.auto_finish_recording = false;
  // The switches above are all set to the opposite of their defaults, so the skipped one stands
  // out by keeping true.
  store->apply_account_prefs(prefs, {"notifyOnCalls", "callApps.zoom"});
  auto got = store->snapshot();
  EXPECT_FALSE(got.remind_before_meetings);
  EXPECT_FALSE(got.notify_before_meetings);
  EXPECT_TRUE(got.notify_on_calls);  // skipped
  EXPECT_TRUE(got.auto_start_recording);
  EXPECT_FALSE(got.auto_finish_recording);
  // One save covers the whole change.
  auto on_disk = read_settings_json(dir.read("settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, got);
}

TEST_F(Interfaces, Bookkeeping) {
  Settings s;
  // The list may hold a key twice. Reading it gives a set, so the duplicate disappears there.
  s.account_prefs_dirty = {"notifyOnCalls", "callApps.zoom", "notifyOnCalls"};
  auto store = with(s);
  std::shared_ptr<AccountPrefsStore> prefs = store;
  EXPECT_EQ(prefs->dirty_pref_keys(), (PrefKeySet{"callApps.zoom", "notifyOnCalls"}));
  prefs->set_dirty_pref_keys({"remindBeforeMeetings", "callApps.webex"});
  // Writing goes through the set as well, so the stored list comes out sorted whatever order the
  // caller used.
  EXPECT_EQ(store->snapshot().account_prefs_dirty, (std::vector<std::string>{"callApps.webex", "remindBeforeMeetings"}));
  prefs->set_dirty_prefs_owner("aaaa");
  prefs->set_prefs_cache_owner("bbbb");
  EXPECT_EQ(prefs->dirty_prefs_owner(), "aaaa");
  EXPECT_EQ(prefs->prefs_cache_owner(), "bbbb");
  EXPECT_FALSE(prefs->auto_finish_migrated());
  prefs->mark_auto_finish_migrated();
  EXPECT_TRUE(prefs->auto_finish_migrated());
  // Passing no value clears the owner. The file compared below must therefore lack the key too.
  prefs->set_dirty_prefs_owner(std::nullopt);
  EXPECT_FALSE(prefs->dirty_prefs_owner());
  auto on_disk = read_settings_json(dir.read("settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, store->snapshot());
}

TEST_F(Interfaces, UnwritableFileStillChangesMemory) {
  // A folder with something in it stands where the file should go, so the save cannot put its file
  // there.
  std::filesystem::create_directories(dir.path() / "settings.json" / "x");
  auto store = with(Settings{});
  testing::LogCapture logs;
  store->set_dirty_prefs_owner("cccc");
  EXPECT_EQ(store->dirty_prefs_owner(), "cccc");
  // A failed save is reported in one log line and does not undo the change. The caller gets no
  // error from the setter.
  EXPECT_EQ(logs.count("cannot save settings: "), 1u);
}

// Both lists are given in an order that is not sorted, so sorting them on the way to memory or
// disk would fail the test.
TEST_F(Interfaces, SeenAndRemindedMeetingsKeepTheGivenOrder) {
  auto store = with(Settings{});
  std::shared_ptr<SeenMeetingStore> seen = store;
  std::shared_ptr<RemindedMeetingStore> reminded = store;
  const std::vector<SeenMeeting> meetings = {{"b", 2, true}, {"a", 1, false}};
  seen->save_seen_meetings(meetings);
  EXPECT_EQ(seen->load_seen_meetings(), meetings);
  const std::vector<RemindedMeeting> reminders = {{"z@1", 5}, {"y@2", -3}};
  reminded->save_reminded_meetings(reminders);
  EXPECT_EQ(reminded->load_reminded_meetings(), reminders);
  // The file was last written by the reminders' save, yet it must hold the seen meetings too,
  // because both interfaces share one record.
  auto on_disk = read_settings_json(dir.read("settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->prompted_meetings, meetings);
  EXPECT_EQ(on_disk->reminded_meetings, reminders);
}

}  // namespace
}  // namespace vornu::prefs

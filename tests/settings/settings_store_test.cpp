#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/shell/settings_store.hpp"
#include "core/base/text.hpp"
#include "support/log_capture.hpp"
#include "temp_folder.hpp"

namespace vornu::prefs {
namespace {

using testing::LogCapture;
using testing::TempFolder;

class Store : public ::testing::Test {
 protected:
  // Can be called several times in a test. Each call builds a store from what the folder holds at
  // that moment.
  std::shared_ptr<SettingsStore> open() { return open_settings_store(dir.path(), registry, env); }
  // Writes the text as given, without a check, so that a test can plant malformed files. The write
  // has to come before the open, which is when the file is read.
  std::shared_ptr<SettingsStore> open_with(std::string_view text) {
    dir.write("settings.json", text);
    return open();
  }

  TempFolder dir;
  // Empty unless a test fills it, so there is normally no policy key. Values for it and for the
  // environment have to be set before open().
  platform::MemoryRegistry registry;
  platform::FakeEnvironment env;
};

TEST_F(Store, NoFileGivesDefaultsAndCreatesNothingUntilTheFirstChange) {
  LogCapture logs;
  auto store = open();
  EXPECT_EQ(settings_snapshot(*store), Settings{});
  EXPECT_EQ(store->path(), dir.path() / "settings.json");
  EXPECT_FALSE(dir.exists("settings.json"));
  update_settings(*store, [](Settings& s) { s.keep_originals = true; });
  Settings want;
  want.keep_originals = true;
  // update_settings writes the record as changed and nothing more. save_settings also marks the
  // login start as registered, which is why other tests expect that field to be true.
  EXPECT_EQ(dir.read("settings.json"), write_settings_json(want));
  // A save writes a temporary file first and moves it into place, so none may remain after a
  // success.
  EXPECT_FALSE(dir.exists("settings.json.tmp"));
  EXPECT_TRUE(logs.lines().empty());
}

// Four texts the reader refuses, the last one because of its byte order mark. Each round plants
// its text over the file the round before saved, so the rounds do not affect each other.
TEST_F(Store, BadOrUnreadableFileGivesDefaultsSilentlyAndStaysUntilTheFirstSave) {
  for (std::string_view text : {"not json", "{\"keepOriginals\":1}", "", "\xEF\xBB\xBF{}"}) {
    LogCapture logs;
    auto store = open_with(text);
    EXPECT_EQ(settings_snapshot(*store), Settings{}) << text;
    EXPECT_EQ(dir.read("settings.json"), text);
    EXPECT_TRUE(logs.lines().empty());
    // The save replaces the refused text with the defaults and sets launch_at_login_registered,
    // the one field that differs from a new record.
    save_settings(*store);
    Settings want;
    want.launch_at_login_registered = true;
    EXPECT_EQ(dir.read("settings.json"), write_settings_json(want));
  }
}

TEST_F(Store, FileThatCannotBeReadCountsAsAbsent) {
  // A folder at the file's path makes the read itself fail, which is a different route from text
  // that does not parse. The result is the same: defaults and no log line.
  std::filesystem::create_directories(dir.path() / "settings.json" / "inner");
  LogCapture logs;
  auto store = open();
  EXPECT_EQ(settings_snapshot(*store), Settings{});
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Store, CleanUpAtOpen) {
  // From the application list "Zoom" goes for its capital, the second zoom as a duplicate and
  // skype as unknown, which leaves zoom and teams in their first order. The dirty keys follow the
  // same rule, so callApps.skype goes too. The tenant key has a leading blank and is dropped, not
  // trimmed.
  auto store = open_with(R"({
    "callAppsOff": ["zoom", "Zoom", "zoom", "skype", "teams"],
    "accountPrefsDirty": ["callApps.zoom", "callApps.skype", "notifyOnCalls", "callApps.zoom"],
    "tenantKey": " org", "consentGiven": true, "consentVersion": 0})");
  auto s = settings_snapshot(*store);
  EXPECT_EQ(s.call_apps_off, (std::vector<std::string>{"zoom", "teams"}));
  EXPECT_EQ(s.account_prefs_dirty, (std::vector<std::string>{"callApps.zoom", "notifyOnCalls"}));
  EXPECT_FALSE(s.tenant_key);
  // A given consent with version 0 is raised to 1. That is still below the 4 that consent_ok asks
  // for.
  EXPECT_EQ(s.consent_version, 1u);
  // The cleaned record is not saved at open.
  EXPECT_NE(dir.read("settings.json").find("skype"), std::string::npos);
}

struct CleanCase {
  // Members without the braces around them, which the test adds, so that a row can set two keys at
  // once.
  std::string json_members;
  std::function<bool(const Settings&)> check;
  std::string name;
  friend void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
};

TEST(CleanUp, KeyByKey) {
  const std::string id512(512, 'd');
  // The limit of 600 bytes includes the prefix: "output:" has 7, so 594 more make 601 and 593 more
  // make 600.
  const std::string out601 = "output:" + std::string(594, 'x');
  const std::string out600 = "output:" + std::string(593, 'x');
  // Most length rules have a row on each side of the limit: 512 and 513 for the microphone, 600
  // and 601 for the sound source, 64 and 65 for the tenant key. A value that breaks its rule is
  // cleared as a whole, not shortened or put right: "EN" does not become "en". Two rows capture
  // local strings by reference, which works because the checks run before this test returns.
  const CleanCase cases[] = {
      {R"("vornuLang":"EN")", [](const Settings& s) { return !s.vornu_lang; }, "capital language"},
      {R"("vornuLang":"en-US")", [](const Settings& s) { return !s.vornu_lang; }, "language with region"},
      {R"("vornuLang":"ja")", [](const Settings& s) { return s.vornu_lang == "ja"; }, "ja stays"},
      {R"("vornuLang":"en")", [](const Settings& s) { return s.vornu_lang == "en"; }, "en stays"},
      {"\"micDeviceId\":\"" + id512 + "d\"", [](const Settings& s) { return !s.mic_device_id; }, "mic 513 bytes"},
      {"\"micDeviceId\":\"" + id512 + "\"", [&](const Settings& s) { return s.mic_device_id == id512; }, "mic 512"},
      {R"("micDeviceId":"")", [](const Settings& s) { return !s.mic_device_id; }, "empty mic"},
      {R"("systemAudioSource":"output:")", [](const Settings& s) { return !s.system_audio_source; }, "output alone"},
      {R"("systemAudioSource":"everything")", [](const Settings& s) { return !s.system_audio_source; }, "other word"},
      {"\"systemAudioSource\":\"" + out601 + "\"", [](const Settings& s) { return !s.system_audio_source; }, "601"},
      {"\"systemAudioSource\":\"" + out600 + "\"", [&](const Settings& s) { return s.system_audio_source == out600; }, "600"},
      {R"("systemAudioSource":"meeting-app")", [](const Settings& s) { return s.system_audio_source == "meeting-app"; }, "app"},
      {R"("systemAudioSource":"output:{0.0.0}.{x}")", [](const Settings& s) { return s.system_audio_source.has_value(); }, "output id"},
      {R"("consentGiven":true,"consentVersion":0)", [](const Settings& s) { return s.consent_version == 1; }, "consent 0"},
      {R"("consentGiven":true,"consentVersion":4)", [](const Settings& s) { return s.consent_version == 4; }, "consent 4"},
      {R"("consentGiven":false,"consentVersion":0)", [](const Settings& s) { return s.consent_version == 0; }, "no consent"},
      {R"("tenantKey":"Org_1-x")", [](const Settings& s) { return s.tenant_key == "Org_1-x"; }, "tenant ok"},
      {"\"tenantKey\":\"" + std::string(64, 'k') + "\"", [](const Settings& s) { return s.tenant_key.has_value(); }, "tenant 64"},
      {"\"tenantKey\":\"" + std::string(65, 'k') + "\"", [](const Settings& s) { return !s.tenant_key; }, "tenant 65"},
      {R"("tenantKey":"")", [](const Settings& s) { return !s.tenant_key; }, "tenant empty"},
      {R"("tenantKey":"org.x")", [](const Settings& s) { return !s.tenant_key; }, "tenant period"},
      {R"("tenantKey":"org ")", [](const Settings& s) { return !s.tenant_key; }, "tenant trailing blank"},
      {R"("callAppsOff":["browser","facetime","whatsapp"," zoom"])",
       [](const Settings& s) { return s.call_apps_off == std::vector<std::string>{"browser", "facetime", "whatsapp"}; },
       "call apps"},
  };
  for (const auto& c : cases) {
    // Reading has to succeed for all rows. A value of the right type but with unusable content is
    // left to clean_up_settings, so one such value does not cost the user the rest of the file.
    auto s = read_settings_json("{" + c.json_members + "}");
    ASSERT_TRUE(s) << c.name;
    clean_up_settings(*s);
    EXPECT_TRUE(c.check(*s)) << c.name;
  }
}

TEST(PolicyTenantKey, ReadsOnlyAValidRegSzValue) {
  struct Case {
    // No entry means that the value is not set in the registry at all.
    std::optional<platform::MemoryRegistry::Entry> entry;
    std::optional<std::string> want;
    const char* name;
  };
  using platform::RegType;
  // Built in pieces because a string made from a literal would end at the NUL and lose "cd".
  std::u16string nul_inside = u"ab";
  nul_inside.push_back(u'\0');
  nul_inside += u"cd";
  // Blanks and closing NULs come off the ends before the 64-character rule applies, but a NUL
  // inside spoils the value. The two buffer rows both trim to "k" and differ by one blank: 127
  // characters in all are read, 128 are not. Only the plain string type counts, so the expandable
  // one is refused even with a good text.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "missing"},
      {{{RegType::Sz, u"org-1"}}, "org-1", "plain"},
      {{{RegType::Sz, std::u16string(u"  org_2\t") + u'\0' + u'\0'}}, "org_2", "blanks and NULs"},
      {{{RegType::Sz, u"\u3000org\u3000"}}, "org", "ideographic blanks"},
      {{{RegType::ExpandSz, u"org"}}, std::nullopt, "another type"},
      {{{RegType::Dword, u""}}, std::nullopt, "a number"},
      {{{RegType::Sz, std::u16string(64, u'k')}}, std::string(64, 'k'), "64 characters"},
      {{{RegType::Sz, std::u16string(65, u'k')}}, std::nullopt, "65 characters"},
      {{{RegType::Sz, std::u16string(127, u' ') + u"k"}}, std::nullopt, "too long for the buffer"},
      {{{RegType::Sz, std::u16string(126, u' ') + u"k"}}, "k", "fills the buffer"},
      {{{RegType::Sz, u""}}, std::nullopt, "empty"},
      {{{RegType::Sz, u"org.x"}}, std::nullopt, "period"},
      {{{RegType::Sz, u"會議"}}, std::nullopt, "not ASCII"},
      {{{RegType::Sz, nul_inside}}, std::nullopt, "NUL inside"},
  };
  for (const auto& c : cases) {
    platform::MemoryRegistry reg;
    // The path is spelled out, so the rows that expect a key fail if the function looks anywhere
    // else.
    if (c.entry) reg.set(platform::Hive::LocalMachine, "SOFTWARE\\Policies\\KESTRAN\\Vornu", "TenantKey", *c.entry);
    EXPECT_EQ(read_policy_tenant_key(reg), c.want) << c.name;
  }
  // A valid value under the current user is ignored. The policy has to come from the machine's
  // hive.
  platform::MemoryRegistry user_hive;
  user_hive.set_sz(platform::Hive::CurrentUser, policy_key_path, policy_value_name, u"org");
  EXPECT_FALSE(read_policy_tenant_key(user_hive));
  platform::MemoryRegistry denied;
  denied.set_sz(platform::Hive::LocalMachine, policy_key_path, policy_value_name, u"org");
  // The value exists but its key cannot be opened. That counts as no policy and gives no error to
  // the caller.
  denied.fail_key(platform::Hive::LocalMachine, policy_key_path, platform::RegError::AccessDenied);
  EXPECT_FALSE(read_policy_tenant_key(denied));
}

TEST_F(Store, PolicyKeyAndDebugFlagAreFixedAtOpen) {
  registry.set_sz(platform::Hive::LocalMachine, policy_key_path, policy_value_name, u" org-9 ");
  env.set("SPEAKER_TAGS_DEBUG", " 1\n");
  // Registry and environment are filled before this line because opening is when both are read.
  // Both values have blanks around them and are trimmed.
  auto store = open();
  EXPECT_EQ(store->policy_tenant_key(), "org-9");
  EXPECT_TRUE(store->speaker_tags_debug_flag());
  // The record leaves debug off, so the true here comes from the environment flag alone.
  EXPECT_TRUE(store->speaker_tags_debug());
}

TEST(SpeakerTagsDebugEnv, OnlyOneTrimmedOne) {
  // After trimming, the value has to be exactly "1", so "11" and "true" do not count, nor does a 1
  // followed by a byte that is not UTF-8. The last row starts with an ideographic space. Its
  // literal is split in two because the 1 would otherwise be read as one more hex digit of the
  // escape before it.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {" 1 ", true}, {"\t1\r\n", true}, {"true", false},
      {"2", false}, {"", false}, {"11", false}, {"1\xFF", false}, {"\xE3\x80\x80" "1", true}};
  for (const auto& [value, want] : cases) {
    platform::FakeEnvironment env;
    if (value) env.set("SPEAKER_TAGS_DEBUG", *value);
    EXPECT_EQ(speaker_tags_debug_from_env(env), want) << value.value_or("(unset)");
  }
}

TEST_F(Store, SaveSettingsWithSwitches) {
  struct Case {
    std::vector<std::string> before;
    SettingSwitch which;
    bool on;
    std::vector<std::string> after;
  };
  // Turning an application off removes it and adds it at the end, even if it was off already:
  // slack, zoom becomes zoom, slack. Turning it on only removes it, so the list never holds it
  // twice in these rows.
  const Case cases[] = {
      {{"slack", "zoom"}, CallApp::Slack, false, {"zoom", "slack"}},
      {{"slack", "zoom"}, CallApp::Slack, true, {"zoom"}},
      {{}, CallApp::Slack, false, {"slack"}},
      {{"facetime"}, CallApp::Facetime, true, {}},
      {{"teams"}, CallApp::Facetime, false, {"teams", "facetime"}},
  };
  auto store = open();
  for (const auto& c : cases) {
    // All rows share one store, so each sets its own starting list first.
    update_settings(*store, [&](Settings& s) { s.call_apps_off = c.before; });
    save_settings_with(*store, c.which, c.on);
    EXPECT_EQ(settings_snapshot(*store).call_apps_off, c.after);
  }
  // Tests for presence, not for a value. The FaceTime rows above changed only the list and left
  // the account's own field unset, and that field is the one local_account_prefs reads.
  EXPECT_FALSE(settings_snapshot(*store).account_facetime);

  // Pairs each switch with the field it must change, so that one loop can read the field from the
  // snapshot and from the file.
  const std::pair<SwitchKey, bool Settings::*> keys[] = {
      {SwitchKey::NotifyBeforeMeetings, &Settings::notify_before_meetings},
      {SwitchKey::NotifyOnCalls, &Settings::notify_on_calls},
      {SwitchKey::AutoStartRecording, &Settings::auto_start_recording},
      {SwitchKey::AutoFinishRecording, &Settings::auto_finish_recording},
      {SwitchKey::LaunchAtLogin, &Settings::launch_at_login},
      {SwitchKey::SpeakerTags, &Settings::speaker_tags},
      {SwitchKey::MoveBesideMeeting, &Settings::move_beside_meeting},
      {SwitchKey::RemindBeforeMeetings, &Settings::remind_before_meetings},
  };
  for (const auto& [key, field] : keys) {
    // Both values are tried in turn. With one alone, a switch that does nothing could pass because
    // the field already had that value.
    for (bool on : {false, true}) {
      save_settings_with(*store, key, on);
      EXPECT_EQ(settings_snapshot(*store).*field, on);
      auto on_disk = read_settings_json(dir.read("settings.json"));
      ASSERT_TRUE(on_disk);
      EXPECT_EQ((*on_disk).*field, on);
    }
  }
}

TEST_F(Store, EveryChangeRewritesTheWholeFile) {
  auto store = open_with(R"({"unknownKey": 1, "speakerTags": true})");
  // The function changes nothing, yet the file is written again. This is what removes unknownKey
  // from it.
  update_settings(*store, [](Settings&) {});
  Settings want;
  want.speaker_tags = true;
  EXPECT_EQ(dir.read("settings.json"), write_settings_json(want));
  // The file before this call had the registered field as false, since update_settings does not
  // touch it.
  save_settings(*store);
  EXPECT_TRUE(settings_snapshot(*store).launch_at_login_registered);
  EXPECT_NE(dir.read("settings.json").find("\"launchAtLoginRegistered\": true"), std::string::npos);
}

// When the file was there but could not be used, the first save keeps its bytes as
// settings.json.bad, so the user's old text is not lost under the defaults. The second text is
// refused because it names a key twice.
TEST_F(Store, AnUnreadableFileIsKeptBesideTheFirstSave) {
  for (std::string_view text : {std::string_view("\xEF\xBB\xBF{\"consentGiven\": true}"),
                                std::string_view("{\"vornuLang\": \"ja\", \"vornuLang\": \"en\"}"),
                                std::string_view("not json")}) {
    // Removes the copy from the round before, so the comparison below can only pass with a copy
    // made in this round. On the first round there is nothing to remove, which is not an error.
    std::filesystem::remove(dir.path() / "settings.json.bad");
    auto store = open_with(text);
    EXPECT_EQ(settings_snapshot(*store), Settings{});  // the defaults, as before
    EXPECT_EQ(dir.read("settings.json"), text);        // untouched until a save
    save_settings(*store);
    EXPECT_EQ(dir.read("settings.json.bad"), text);
    EXPECT_NE(dir.read("settings.json").find("\"launchAtLoginRegistered\": true"), std::string::npos);
    // Only the first save keeps it: a later one leaves the kept copy alone.
    dir.write("settings.json.bad", "kept");
    save_settings(*store);
    EXPECT_EQ(dir.read("settings.json.bad"), "kept");
  }
  // A readable file, or none, leaves no copy.
  std::filesystem::remove(dir.path() / "settings.json.bad");
  // Both stores start without a refused text: one reads an empty object, the other finds no file.
  // Neither has anything to keep.
  save_settings(*open_with("{}"));
  std::filesystem::remove(dir.path() / "settings.json");
  save_settings(*open());
  EXPECT_FALSE(dir.exists("settings.json.bad"));
}

TEST_F(Store, CreatesAMissingDataFolder) {
  // Neither "a" nor "b" exists yet, so more than one level of folder has to be created.
  auto store = open_settings_store(dir.path() / "a" / "b", registry, env);
  save_settings(*store);
  EXPECT_TRUE(dir.exists("a/b/settings.json"));
}

TEST_F(Store, FailedSaveIsLoggedKeepsTheChangeAndTheNextSaveCatchesUp) {
  auto store = open();
  // Sets the registered field while saving still works. The end of the test looks for it again
  // after the failure.
  save_settings(*store);
  const auto saved = dir.read("settings.json");
  // A folder in the file's place makes the move fail, as a locked file would.
  std::filesystem::remove(dir.path() / "settings.json");
  std::filesystem::create_directories(dir.path() / "settings.json" / "held");
  {
    // The block ends this capture before the next one starts, so the warning is not counted in the
    // check for a quiet second save.
    LogCapture logs;
    store->set_dirty_prefs_owner("0123456789abcdef");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "vornu::prefs");
    EXPECT_TRUE(lines[0].message.starts_with("cannot save settings: ")) << lines[0].message;
  }
  EXPECT_EQ(store->dirty_prefs_owner(), "0123456789abcdef");
  // The folder is not empty, so a plain remove would fail.
  std::filesystem::remove_all(dir.path() / "settings.json");
  LogCapture logs;
  // Sets a different field on purpose. The save writes the whole record, so the owner that failed
  // to reach the file earlier arrives together with this change.
  store->mark_auto_finish_migrated();
  EXPECT_TRUE(logs.lines().empty());
  auto on_disk = read_settings_json(dir.read("settings.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->account_prefs_dirty_owner, "0123456789abcdef");
  EXPECT_TRUE(on_disk->auto_finish_migrated);
  EXPECT_TRUE(on_disk->launch_at_login_registered);
  EXPECT_FALSE(dir.exists("settings.json.tmp"));
}

// Two threads change different lists in the same record while a third reads. If a change worked on
// an old copy of the record and put it back, it would undo the other thread's list, and one of the
// final values would be missing.
TEST_F(Store, ConcurrentChangesAllReachMemoryAndTheFile) {
  auto store = open();
  constexpr int rounds = 40;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) store->save_seen_meetings({{fmt::format("m{}", i), i, false}});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) store->save_reminded_meetings({{fmt::format("r{}", i), i}});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; ++i) (void)store->consent_ok(), (void)settings_snapshot(*store);
  });
  // All threads have to end before the checks, which expect the last round of each writer: i is
  // 39, hence m39 and r39.
  for (auto& t : threads) t.join();
  auto s = settings_snapshot(*store);
  EXPECT_EQ(s.prompted_meetings, (std::vector<SeenMeeting>{{"m39", 39, false}}));
  EXPECT_EQ(s.reminded_meetings, (std::vector<RemindedMeeting>{{"r39", 39}}));
  auto on_disk = read_settings_json(dir.read("settings.json"));
  ASSERT_TRUE(on_disk);
  // The file must match the final record. Changes applied in one order but saved in another would
  // leave an older state on disk, even with memory correct.
  EXPECT_EQ(*on_disk, s);
}

}  // namespace
}  // namespace vornu::prefs

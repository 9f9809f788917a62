/*
 * Pins the JSON form of the settings record: which texts the reader takes or refuses, what it
 * makes of them, and the exact text the writer puts out. Everything runs in memory on strings,
 * with no file and no store involved. read_settings_json returns either a record or an error with
 * a text, so a test asserts success before it looks inside. Several tests write a record, read the
 * result and compare, which makes a change on one side alone show up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/shell/settings_store.hpp"

namespace vornu::prefs {
namespace {

// What a record with nothing set looks like: fixed key order, two blanks of indent and no newline
// after the closing brace. Optional fields, empty lists and some flags that are false do not
// appear. A new key that is written at its default has to be added here, at its place in the
// order.
constexpr std::string_view default_text =
    "{\n"
    "  \"keepOriginals\": false,\n"
    "  \"consentGiven\": false,\n"
    "  \"consentVersion\": 0,\n"
    "  \"notifyBeforeMeetings\": true,\n"
    "  \"notifyOnCalls\": true,\n"
    "  \"autoStartRecording\": false,\n"
    "  \"autoFinishRecording\": true,\n"
    "  \"moveBesideMeeting\": true,\n"
    "  \"remindBeforeMeetings\": true,\n"
    "  \"launchAtLogin\": true,\n"
    "  \"launchAtLoginRegistered\": false,\n"
    "  \"speakerTags\": false,\n"
    "  \"mutedTalkAlert\": true\n"
    "}";

// Checks both directions against the literal text, so a changed default, key name or order fails
// even if the writer and the reader still agree with each other.
TEST(SettingsFile, DefaultRecordWritesTheExactText) {
  EXPECT_EQ(write_settings_json(Settings{}), default_text);
  auto back = read_settings_json(default_text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, Settings{});
}

struct AcceptCase {
  std::string text;
  // Whether the text yields a record at all. The values inside are not compared by this table.
  bool ok;
  // GoogleTest finds this by argument lookup and shows the JSON text for a failing row in place of
  // the object's bytes.
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.text; }
};

class SettingsAcceptance : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(SettingsAcceptance, Outcome) {
  auto r = read_settings_json(GetParam().text);
  // The error text is added only on a refusal, because a result that holds a record has no error
  // to ask for.
  EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().text << (r ? "" : ": " + r.error().text);
}

// Accepted rows come first. Unknown keys may repeat, known ones may not. Null is fine for an
// optional key but not for keepOriginals or callAppsOff. consentVersion takes whole numbers up to
// 4294967295, so 4294967296, -1, 4.0 and 4e0 all fail, while the lag takes -3e2. A list entry may
// be an object or an array by position, and id or key and at are required. The last two rows frame
// the nesting limit: counting the outer object, 128 levels are refused and 126 pass.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsAcceptance,
    ::testing::Values(
        AcceptCase{"{}", true}, AcceptCase{"{}\r\n\n", true}, AcceptCase{R"({"other":1,"more":{"x":[]}})", true},
        AcceptCase{R"({"speakerTags":true,"other":1,"other":2})", true},
        AcceptCase{R"({"tenantKey":null,"autoRecordPolicy":null,"accountPrefsDirtyOwner":null,
                      "accountPrefsCacheOwner":null,"accountFacetime":null,"speakerTagsLagSec":null,
                      "liveCaptions":null,"vornuLang":null,"micDeviceId":null,"systemAudioSource":null})",
                   true},
        AcceptCase{R"({"consentVersion":4294967295})", true}, AcceptCase{R"({"speakerTagsLagSec":-3e2})", true},
        AcceptCase{R"({"autoRecordPolicy":[1,"x",{"a":null}]})", true}, AcceptCase{R"({"autoRecordPolicy":false})", true},
        AcceptCase{R"({"callAppsOff":[]})", true}, AcceptCase{R"({"callAppsOff":["anything","Zoom"]})", true},
        AcceptCase{R"({"promptedMeetings":[{"id":"a","at":-1,"extra":true}]})", true},
        AcceptCase{R"({"promptedMeetings":[["a",5,true]],"remindedMeetings":[["k",1]]})", true},
        AcceptCase{"[false,true,4]", true},
        // Refused.
        AcceptCase{"", false}, AcceptCase{"\xEF\xBB\xBF{}", false}, AcceptCase{"{} x", false},
        AcceptCase{"{\"speakerTags\":true,}", false}, AcceptCase{"null", false}, AcceptCase{"\"{}\"", false},
        AcceptCase{"3", false}, AcceptCase{R"({"keepOriginals":null})", false},
        AcceptCase{R"({"keepOriginals":0})", false}, AcceptCase{R"({"speakerTags":true,"speakerTags":false})", false},
        AcceptCase{R"({"consentVersion":4.0})", false}, AcceptCase{R"({"consentVersion":4e0})", false},
        AcceptCase{R"({"consentVersion":-1})", false}, AcceptCase{R"({"consentVersion":4294967296})", false},
        AcceptCase{R"({"consentVersion":"4"})", false}, AcceptCase{R"({"tenantKey":5})", false},
        AcceptCase{R"({"callAppsOff":null})", false}, AcceptCase{R"({"callAppsOff":["zoom",1]})", false},
        AcceptCase{R"({"speakerTagsLagSec":"2"})", false}, AcceptCase{R"({"accountFacetime":"true"})", false},
        AcceptCase{R"({"promptedMeetings":[{"id":"a"}]})", false},
        AcceptCase{R"({"promptedMeetings":[{"at":1}]})", false},
        AcceptCase{R"({"promptedMeetings":[{"id":"a","at":1.5}]})", false},
        AcceptCase{R"({"promptedMeetings":[{"id":"a","at":1,"at":2}]})", false},
        AcceptCase{R"({"promptedMeetings":[{"id":"a","at":1,"spent":null}]})", false},
        AcceptCase{R"({"promptedMeetings":[{"id":"a","at":9223372036854775808}]})", false},
        AcceptCase{R"({"remindedMeetings":[{"key":"a"}]})", false},
        AcceptCase{R"({"remindedMeetings":[{"key":"a","at":1,"key":"b"}]})", false},
        AcceptCase{R"({"remindedMeetings":[{"key":5,"at":1}]})", false},
        AcceptCase{R"({"remindedMeetings":[{"key":"a","at":"1"}]})", false},
        AcceptCase{R"({"remindedMeetings":{"key":"a","at":1}})", false},
        AcceptCase{R"({"remindedMeetings":[null]})", false},
        AcceptCase{R"({"x":[)" + std::string(126, '[') + std::string(127, ']') + "}", false},
        AcceptCase{R"({"x":)" + std::string(125, '[') + std::string(125, ']') + "}", true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Each switch that the default text shows is given the opposite value here, so a key the reader
// dropped would leave its default and fail where the field is checked.
TEST(SettingsFile, ReadsEveryKey) {
  auto s = read_settings_json(R"({
    "keepOriginals": true, "consentGiven": true, "consentVersion": 4, "tenantKey": "org-1",
    "notifyBeforeMeetings": false, "notifyOnCalls": false, "autoStartRecording": true,
    "autoFinishRecording": false, "autoFinishMigrated": true, "autoRecordPolicy": {"b": 1, "a": [true]},
    "callAppsOff": ["zoom", "slack"], "moveBesideMeeting": false, "remindBeforeMeetings": false,
    "accountPrefsDirty": ["notifyOnCalls"], "accountPrefsDirtyOwner": "0123456789abcdef",
    "accountPrefsCacheOwner": "fedcba9876543210", "accountFacetime": false, "launchAtLogin": false,
    "launchAtLoginRegistered": true, "promptedMeetings": [{"id": "m1", "at": 1700000000, "spent": true}],
    "remindedMeetings": [{"key": "m1@x", "at": -5}], "speakerTags": true, "speakerTagsDebug": true,
    "speakerTagsLagSec": 2, "liveCaptions": false, "vornuLang": "ja", "vornuLangFromBridge": true,
    "appSetupDone": true, "micDeviceId": "{0.0.1.00000000}.{abc}", "systemAudioSource": "meeting-app",
    "mutedTalkAlert": false})");
  // Stops the test on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(s->keep_originals);
  EXPECT_EQ(s->consent_version, 4u);
  EXPECT_EQ(s->tenant_key, "org-1");
  EXPECT_FALSE(s->auto_finish_recording);
  EXPECT_TRUE(s->auto_finish_migrated);
  // Only its presence is checked here. The contents are compared further down, through the written
  // text.
  ASSERT_TRUE(s->auto_record_policy);
  EXPECT_EQ(s->call_apps_off, (std::vector<std::string>{"zoom", "slack"}));
  // The field is optional, so this passes only for a present false. An absent value would not
  // compare equal to false.
  EXPECT_EQ(s->account_facetime, false);
  EXPECT_EQ(s->prompted_meetings, (std::vector<SeenMeeting>{{"m1", 1700000000, true}}));
  EXPECT_EQ(s->reminded_meetings, (std::vector<RemindedMeeting>{{"m1@x", -5}}));
  EXPECT_EQ(s->speaker_tags_lag_sec, 2.0);
  EXPECT_EQ(s->live_captions, false);
  EXPECT_EQ(s->vornu_lang, "ja");
  EXPECT_FALSE(s->muted_talk_alert);

  // Everything survives a write and a read; the policy's keys come out sorted.
  auto text = write_settings_json(*s);
  // The second text is compared with the first, which covers each key the writer puts out, without
  // naming the fields one by one.
  auto again = read_settings_json(text);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(write_settings_json(*again), text);
  EXPECT_NE(text.find("  \"autoRecordPolicy\": {\n    \"a\": [\n      true\n    ],\n    \"b\": 1\n  },\n"),
            std::string::npos)
      << text;
  // The input had 2 without a fraction. The writer gives 2.0, so text that was read need not come
  // back letter for letter, but written text does.
  EXPECT_NE(text.find("\"speakerTagsLagSec\": 2.0,"), std::string::npos);
  EXPECT_NE(text.find("  \"promptedMeetings\": [\n    {\n      \"id\": \"m1\",\n      \"at\": 1700000000,\n"
                      "      \"spent\": true\n    }\n  ],\n"),
            std::string::npos)
      << text;
}

// Shows two kinds of false. Plain flags such as autoFinishMigrated are left out when false, since
// an absent key reads as false anyway. accountFacetime and liveCaptions are optional, so a false
// has to be written or it would come back as unset.
TEST(SettingsFile, WritingRulesPerKey) {
  Settings s;
  s.auto_finish_migrated = false;
  s.speaker_tags_debug = false;
  s.vornu_lang_from_bridge = false;
  s.app_setup_done = false;
  s.account_facetime = false;
  s.live_captions = false;
  s.prompted_meetings = {{"m", 7, false}};
  s.call_apps_off = {};
  auto text = write_settings_json(s);
  EXPECT_EQ(text.find("autoFinishMigrated"), std::string::npos);
  EXPECT_EQ(text.find("speakerTagsDebug"), std::string::npos);
  EXPECT_EQ(text.find("vornuLangFromBridge"), std::string::npos);
  EXPECT_EQ(text.find("appSetupDone"), std::string::npos);
  EXPECT_EQ(text.find("callAppsOff"), std::string::npos);
  // The flag inside a list entry follows the same rule: the entry for "m" is written with its id
  // and time only.
  EXPECT_EQ(text.find("spent"), std::string::npos);
  EXPECT_NE(text.find("\"accountFacetime\": false,"), std::string::npos);
  EXPECT_NE(text.find("\"liveCaptions\": false,"), std::string::npos);
}

// JSON has no number for infinity or NaN. Writing null keeps the file readable, at the price of
// losing the value: the record read back has no lag and differs from the one written.
TEST(SettingsFile, NonFiniteLagIsWrittenAsNullAndReadsAsAbsent) {
  for (double lag : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    Settings s;
    s.speaker_tags_lag_sec = lag;
    auto text = write_settings_json(s);
    EXPECT_NE(text.find("\"speakerTagsLagSec\": null,"), std::string::npos);
    auto back = read_settings_json(text);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->speaker_tags_lag_sec);
  }
}

// A null and a missing key end up as the same empty field, so the writer cannot tell them apart
// and the output equals the default text.
TEST(SettingsFile, NullOptionalIsNotWrittenBack) {
  auto s = read_settings_json(R"({"tenantKey":null})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->tenant_key);
  EXPECT_EQ(write_settings_json(*s), default_text);
}

TEST(SettingsFile, StringsSurviveAWriteAndARead) {
  Settings s;
  // The NUL is appended as a char because building a string from a literal stops at the first NUL,
  // which would cut off "end".
  s.mic_device_id = std::string("q\"uote\\back/slash\x01\x1f\ttab\nnl") + '\0' + "end";
  // This would not pass as a tenant key in clean_up_settings. The reader alone does not judge such
  // values, so the text comes back unchanged.
  s.tenant_key = "会議のキー";
  s.reminded_meetings = {{"id@\"x\"\r", 1}};
  auto text = write_settings_json(s);
  // Control characters without a short escape become four lower-case hex digits, while the tab
  // keeps its short form. The slash and the Japanese text further down are written as they are.
  EXPECT_NE(text.find("\\u0001\\u001f\\t"), std::string::npos);
  EXPECT_NE(text.find("\\u0000"), std::string::npos);
  EXPECT_NE(text.find("back/slash"), std::string::npos);
  EXPECT_NE(text.find("会議のキー"), std::string::npos);
  auto back = read_settings_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// The record has no place for unknown keys, so the reader skips them, nested values included, and
// the next save drops them. speakerTags stands after the skipped value to show that reading goes
// on correctly from there.
TEST(SettingsFile, UnknownKeysAreLostAtTheNextWrite) {
  auto s = read_settings_json(R"({"unknownKey":{"deep":[1,2,3]},"speakerTags":true})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->speaker_tags);
  EXPECT_EQ(write_settings_json(*s).find("unknownKey"), std::string::npos);
}

}  // namespace
}  // namespace vornu::prefs

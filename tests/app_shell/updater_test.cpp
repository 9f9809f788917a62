/*
 * Checks the updater's decisions one by one: whether updates are configured at all, whether a
 * relaunch marker left on disk still counts, whether a request may carry the account's credential,
 * and how a finished download is handed over. Most tests are tables of inputs with the expected
 * answer, and the current time is passed in as a number, so the limits can be tested to the
 * second. The marker is the one part that touches the disk, in a temporary directory.
 */
#include "app/shell/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornu::updater {
namespace {

// Dereferences the result without a check, so it is only for well-formed JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Configured means a pubkey that is a non-blank string and an endpoints array with at least one
// non-blank string. In the second row the blank entry and the number are passed over and the third
// entry decides.
TEST(UpdatesConfigured, NeedsAKeyAndAnAddress) {
  struct Case {
    const char* plugins;
    bool configured;
  } cases[] = {
      {R"({"updater":{"pubkey":"k","endpoints":["https://a/latest.json"]}})", true},
      {R"({"updater":{"pubkey":"k","endpoints":[" ", 5, "https://a"]}})", true},
      {R"({"updater":{"pubkey":"  ","endpoints":["https://a"]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":[]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":[" "]}})", false},
      {R"({"updater":{"pubkey":"k","endpoints":"https://a"}})", false},
      {R"({"updater":{"pubkey":5,"endpoints":["https://a"]}})", false},
      {R"({"updater":{"endpoints":["https://a"]}})", false},
      {R"({"updater":[]})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updates_configured(parse(c.plugins)), c.configured) << c.plugins;
}

TEST(UpdatesConfigured, ThisBuildWithoutAKeyDoesNotUpdate) {
  // The built-in entry names the feed on the built-in server; its key is a build setting.
  auto plugins = builtin_plugins();
  const auto* endpoints = plugins.find_last("updater")->find_last("endpoints");
  EXPECT_EQ(endpoints->as_array().at(0).as_string(), "https://app.vornu.example/api/app/updates/windows/latest.json");
  testing::LogCapture logs;
  bool started = false;
  // The callback runs, or is left out, before start_update_task returns, so started can be read at
  // once.
  start_update_task(plugins, [&] { started = true; });
  EXPECT_FALSE(started);
  EXPECT_TRUE(logs.contains("updates are not configured in this build", "vornu::updater"));
  start_update_task(parse(R"({"updater":{"pubkey":"k","endpoints":["https://a"]}})"), [&] { started = true; });
  EXPECT_TRUE(started);
}

// A marker counts from 600 s in the past to 60 s in the future, both ends included, and only for
// the same version once outer blanks are trimmed. With this now, 1799999400 is accepted and
// 1799999399 is not.
TEST(RelaunchMarker, AcceptanceWindowAndVersion) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t at;
    const char* version;
    bool accepted;
  } cases[] = {
      {now - 600, "0.4.8", true},
      {now - 601, "0.4.8", false},
      {now + 60, "0.4.8", true},
      {now + 61, "0.4.8", false},
      {now, " 0.4.8 ", true},
      {now, "0.4.7", false},
      // So far off that now - at overflows: refused, not wrapped into the window.
      {std::numeric_limits<std::int64_t>::min(), "0.4.8", false},
      {std::numeric_limits<std::int64_t>::min() + 1, "0.4.8", false},
      {std::numeric_limits<std::int64_t>::max(), "0.4.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relaunch_marker_accepted(RelaunchMarker{true, c.at, c.version}, "0.4.8", now), c.accepted) << c.at;
  // The far past seen from the far future, and the other way round.
  EXPECT_FALSE(relaunch_marker_accepted({true, std::numeric_limits<std::int64_t>::min(), "0.4.8"}, "0.4.8",
                                        std::numeric_limits<std::int64_t>::max()));
  // Plain subtraction would wrap here: the lowest value minus the highest comes out as 1, an age
  // of one second and well inside the window. The pair above would wrap to -1, which is inside it
  // too.
  EXPECT_FALSE(relaunch_marker_accepted({true, std::numeric_limits<std::int64_t>::max(), "0.4.8"}, "0.4.8",
                                        std::numeric_limits<std::int64_t>::min()));
}

TEST(RelaunchMarker, ReadOnceAndRemovedWhateverItHolds) {
  testing::TempDir dir;
  const std::int64_t now = 1'800'000'000;
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // the marker is read and removed.
  auto write = [&](std::string_view text) {
    std::ofstream(dir.path / "relaunch.json", std::ios::binary) << text;
  };
  // An accepted marker gives its hidden value, so false differs from nullopt, which means no
  // usable marker. Key order and extra keys do not matter, and the second row is 500 s old. A
  // missing or repeated key, text after the object, or a time not written as an integer refuses
  // the whole marker.
  struct Case {
    std::string text;
    std::optional<bool> result;
  } cases[] = {
      {R"({"hidden":true,"at":1800000000,"version":"0.4.8"})", true},
      {R"({"version":"0.4.8","extra":[1],"at":1799999500,"hidden":false})", false},
      {"", std::nullopt},
      {R"({"hidden":true,"at":1800000000})", std::nullopt},
      {R"({"hidden":true,"hidden":false,"at":1800000000,"version":"0.4.8"})", std::nullopt},
      {R"({"hidden":true,"at":1800000000,"version":"0.4.8"} x)", std::nullopt},
      {R"({"hidden":true,"at":1.8e9,"version":"0.4.8"})", std::nullopt},
      {R"({"hidden":true,"at":-9223372036854775808,"version":"0.4.8"})", std::nullopt},
      {R"([true,1800000000,"0.4.8"])", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(read_relaunch_marker(dir.path, "0.4.8", now), c.result) << c.text;
    // Refused markers go as well, so a bad file is not met again at the next read.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "relaunch.json")) << c.text;
  }
  EXPECT_EQ(read_relaunch_marker(dir.path, "0.4.8", now), std::nullopt);  // none there
  // Exactly the text of the first row above, so what is written is known to be readable.
  auto text = write_relaunch_marker_json({true, 1800000000, "0.4.8"});
  EXPECT_EQ(text, R"({"hidden":true,"at":1800000000,"version":"0.4.8"})");
}

TEST(UpdateCredential, OnlyOverHttpsToTheCredentialsOwnServer) {
  api::ServerOrigin builtin{"https", "app.vornu.example", 443};
  auto cookie = api::Credential::session_cookie("better-auth.session_token=abc");
  struct Case {
    const char* url;
    bool sent;
  } cases[] = {
      {"https://app.vornu.example/api/app/updates/windows/latest.json", true},
      {"https://APP.vornu.example:443/download/x.exe", true},
      {"http://app.vornu.example/api/app/updates/windows/latest.json", false},
      {"https://app.vornu.example:8443/x", false},
      {"https://cdn.example/x.exe", false},
      {"https://app.vornu.example@evil.example/x", false},
      {"not a url", false},
  };
  // Scheme, host and port must all match. Case and an explicit 443 make no difference, while in
  // the row with @ the part before it is user information and the host is evil.example.
  for (const auto& c : cases) {
    auto got = update_request_credential(c.url, builtin, cookie);
    EXPECT_EQ(got == cookie, c.sent) << c.url;
    // The check above would also pass if some other credential came back; this one demands that
    // there is none.
    if (!c.sent) EXPECT_FALSE(got) << c.url;
  }
  // Signed in to an override: its credential never goes to the built-in feed.
  api::ServerOrigin staging{"https", "staging.example", 443};
  // The origin passed in is the server the credential belongs to, so the same feed address that
  // got the cookie above gets nothing here.
  EXPECT_FALSE(update_request_credential("https://app.vornu.example/api/app/updates/windows/latest.json", staging,
                                         api::Credential::api_key("vk_test")));
}

TEST(Downloaded, TakeEmptiesTheSlot) {
  Downloaded d;
  EXPECT_FALSE(d.holds());
  d.put({{"0.4.9", "https://app.vornu.example/dl", "sig"}, "\x01\x02"});
  EXPECT_TRUE(d.holds());
  auto p = d.take();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->update.version, "0.4.9");
  EXPECT_FALSE(d.holds());
  // A second take finds nothing, so one download cannot be handed out twice.
  EXPECT_FALSE(d.take());
}

}  // namespace
}  // namespace vornu::updater

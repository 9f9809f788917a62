// The text functions every window shares: clock times, time labels, failure and refusal
// sentences, and the local offset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/strings/user_texts.hpp"
#include "core/base/clock.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using strings::clock_text;
using strings::meeting_time_label;

// The optional is dereferenced unchecked, so the literal must be valid RFC 3339.
UtcTime at(std::string_view rfc3339) { return *parse_rfc3339(rfc3339); }

// Runs with the time-zone rules of `zone`, then puts the earlier ones back.
class Zone {
 public:
  // The old value is copied before setenv runs, because getenv's pointer may not survive a change
  // to the environment. tzset then makes the C library take up the new rules.
  explicit Zone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A TZ that was not set is unset again rather than set to an empty string, which would select
  // other rules than the system's default. The environment belongs to the whole process, so no
  // other thread may depend on local time while a Zone lives.
  ~Zone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(UserTexts, ClockTimesInBothLanguages) {
  struct Case {
    const char* start;
    const char* end;  // null: none
    std::chrono::seconds offset;
    const char* en;
    const char* ja;
  };
  // English uses the 12-hour clock and Japanese the 24-hour one without a leading zero, so 00:05
  // reads "12:05 AM" and "0:05". An end that equals the start or lies before it is dropped: 09:00
  // with an end of 08:00 shows "9:00 AM" alone.
  const Case cases[] = {
      {"2026-03-02T00:05:00Z", nullptr, 0s, "12:05 AM", "0:05"},
      {"2026-03-02T12:00:00Z", nullptr, 0s, "12:00 PM", "12:00"},
      {"2026-03-02T23:59:00Z", nullptr, 0s, "11:59 PM", "23:59"},
      {"2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z", 0s, "9:00 AM–9:30 AM", "9:00–9:30"},
      {"2026-03-02T09:00:00Z", "2026-03-02T09:00:00Z", 0s, "9:00 AM", "9:00"},
      {"2026-03-02T09:00:00Z", "2026-03-02T08:00:00Z", 0s, "9:00 AM", "9:00"},
      // Given in UTC, shown at the local offset of +9 hours.
      {"2026-03-02T00:30:00Z", "2026-03-02T01:00:00Z", 9h, "9:30 AM–10:00 AM", "9:30–10:00"},
  };
  for (const auto& c : cases) {
    std::optional<UtcTime> end;
    if (c.end) end = at(c.end);
    EXPECT_EQ(clock_text(true, at(c.start), end, c.offset), c.en) << c.start;
    EXPECT_EQ(clock_text(false, at(c.start), end, c.offset), c.ja) << c.start;
  }
}

TEST(UserTexts, MeetingTimeLabels) {
  struct Case {
    int kind;
    std::int64_t minutes;
    const char* en;
    const char* ja;
  };
  // Kind 0 counts down and kind 1 counts up; the other values tried, 2 and -1, give the closing
  // sentence whatever the minutes. From 60 minutes on, the label splits into hours and minutes and
  // leaves out zero minutes: 60 is "1h", 61 is "1h 1m".
  const Case cases[] = {
      {0, 59, "Starts in 59m", "あと 59 分"},          {0, 60, "Starts in 1h", "あと 1 時間"},
      {0, 61, "Starts in 1h 1m", "あと 1 時間 1 分"}, {0, 0, "Starts in 0m", "あと 0 分"},
      {1, 0, "Started just now", "開始しました"},     {1, 5, "Started 5m ago", "5 分前に開始"},
      {2, 7, "No more meetings today", "今日の予定はありません"},
      {-1, 0, "No more meetings today", "今日の予定はありません"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_time_label(true, c.kind, c.minutes), c.en) << c.kind << " " << c.minutes;
    EXPECT_EQ(meeting_time_label(false, c.kind, c.minutes), c.ja) << c.kind << " " << c.minutes;
  }
}

TEST(UserTexts, FailureAndRefusalSentences) {
  struct Case {
    SessionFailure failure;
    const char* en;
    const char* ja;
  };
  // Some kinds put their detail into a translated sentence. The quota text is passed through
  // unchanged in both languages, and the microphone's detail "gone" appears in neither sentence.
  const Case cases[] = {
      {SessionFailure::refused("quota"), "The server refused the request: quota", "サーバーが受け付けませんでした: quota"},
      {SessionFailure::quota("Your plan's hours are used up."), "Your plan's hours are used up.",
       "Your plan's hours are used up."},
      {SessionFailure::no_audio_captured(),
       "No audio was captured. The other side's voice is whatever plays on this PC (Teams, Zoom). "
       "(log: %LOCALAPPDATA%\\com.kestranlabs.vornu\\logs\\app.log)",
       "音声が 1 つも録れませんでした。相手の声は、この PC で鳴っている音 (Teams や Zoom) が対象です。"
       "(ログ: %LOCALAPPDATA%\\com.kestranlabs.vornu\\logs\\app.log)"},
      {SessionFailure::still_missing(),
       "Some chunks never reached the server. The audio is still on this PC. "
       "(log: %LOCALAPPDATA%\\com.kestranlabs.vornu\\logs\\app.log)",
       "送り直しても、サーバーに届いていないチャンクがあります。音声はこの PC に残っています。"
       "(ログ: %LOCALAPPDATA%\\com.kestranlabs.vornu\\logs\\app.log)"},
      {SessionFailure::server_failed("x"), "Processing failed on the server: x. The audio is still on this PC.",
       "サーバーでの処理に失敗しました: x。音声はこの PC に残っています。"},
      {SessionFailure::unreachable("network: refused"), "Cannot reach the server: network: refused",
       "サーバーに繋がりません: network: refused"},
      {SessionFailure::disk("full"), "Cannot write to disk: full", "ディスクに書けません: full"},
      {SessionFailure::microphone_unavailable("gone"),
       "The microphone is not available. Connect a microphone or headset and check Windows Settings → Privacy & "
       "security → Microphone.",
       "マイクが使えません。マイクかヘッドセットを繋ぎ、Windows の設定 → プライバシーとセキュリティ → マイク を確認してください。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings::failure_text(true, c.failure), c.en);
    EXPECT_EQ(strings::failure_text(false, c.failure), c.ja);
  }
  // Every kind has its own sentence in both languages.
  for (int k = 0; k <= static_cast<int>(SessionFailure::Kind::Disk); ++k) {
    // Casting the numbers up to Disk also reaches a kind that has no row above. The bound holds as
    // long as Disk is the last kind in the enum.
    SessionFailure f{static_cast<SessionFailure::Kind>(k), "t", "s"};
    EXPECT_FALSE(strings::failure_text(true, f).empty()) << k;
    // Quota is the exception because its text is shown as given, the same in both languages.
    if (f.kind != SessionFailure::Kind::Quota) EXPECT_NE(strings::failure_text(true, f), strings::failure_text(false, f));
  }
  EXPECT_EQ(strings::start_refusal_text(true, StartRefusal::InvalidMeeting), "The meeting reference is not valid.");
  EXPECT_EQ(strings::start_refusal_text(false, StartRefusal::ConsentNeeded), "録音の説明を確認してください。");
}

TEST(UserTexts, TheLocalOffsetFollowsTheZoneRules) {
  {
    // A block for each zone destroys one Zone before the next is built, so they never nest.
    Zone utc("UTC");
    EXPECT_EQ(strings::local_utc_offset(at("2026-07-01T12:00:00Z")), 0s);
  }
  {
    Zone tokyo("Asia/Tokyo");
    EXPECT_EQ(strings::local_utc_offset(at("2026-07-01T12:00:00Z")), 9h);
  }
  {
    // Either side of the change to summer time.
    Zone berlin("Europe/Berlin");
    // The two moments are one second apart: Berlin goes from +1 to +2 hours at 01:00 UTC on this
    // day.
    EXPECT_EQ(strings::local_utc_offset(at("2026-03-29T00:59:59Z")), 1h);
    EXPECT_EQ(strings::local_utc_offset(at("2026-03-29T01:00:00Z")), 2h);
  }
  // No answer, or one of 26 hours or more, is UTC.
  auto moment = at("2026-07-01T12:00:00Z");
  EXPECT_EQ(strings::utc_offset_from_local(moment, std::nullopt), 0s);
  auto secs = std::chrono::floor<std::chrono::seconds>(moment);
  // The offset is the local reading minus the moment. 93,600 s is 26 × 3,600 and is refused in
  // either direction, while 93,599 s is returned as it is, so the bound itself lies outside.
  EXPECT_EQ(strings::utc_offset_from_local(moment, secs + 93'600s), 0s);
  EXPECT_EQ(strings::utc_offset_from_local(moment, secs - 93'600s), 0s);
  EXPECT_EQ(strings::utc_offset_from_local(moment, secs + 93'599s), 93'599s);
}

}  // namespace
}  // namespace vornu

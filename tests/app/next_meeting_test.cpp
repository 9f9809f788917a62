// The tray's next-meeting texts.
#include <gtest/gtest.h>

#include "app/detection/next_meeting.hpp"
#include "app/strings/user_texts.hpp"

using namespace vornu;
using namespace vornu::app;
using strings::clock_text;
using strings::meeting_time_label;
using namespace std::chrono_literals;

// The second argument of meeting_time_label picks the wording: 0 counts down to the start, 1
// counts up from it, 2 means nothing is left today. The flag in front chooses English or Japanese.
TEST(NextMeetingTexts, LabelsAndClockTimes) {
  EXPECT_EQ(meeting_time_label(true, 0, 59), "Starts in 59m");
  EXPECT_EQ(meeting_time_label(true, 0, 60), "Starts in 1h");
  EXPECT_EQ(meeting_time_label(true, 0, 61), "Starts in 1h 1m");
  EXPECT_EQ(meeting_time_label(false, 0, 61), "あと 1 時間 1 分");
  EXPECT_EQ(meeting_time_label(true, 1, 0), "Started just now");
  EXPECT_EQ(meeting_time_label(true, 1, 5), "Started 5m ago");
  EXPECT_EQ(meeting_time_label(false, 2, 0), "今日の予定はありません");
  // Dereferences the parse result unchecked, so the literals passed in must be valid timestamps.
  auto at = [](const char* t) { return *parse_rfc3339(t); };
  EXPECT_EQ(clock_text(true, at("2026-12-16T00:05:00Z"), std::nullopt, 0s), "12:05 AM");
  EXPECT_EQ(clock_text(true, at("2026-12-16T23:59:00Z"), std::nullopt, 0s), "11:59 PM");
  EXPECT_EQ(clock_text(false, at("2026-12-16T00:05:00Z"), std::nullopt, 0s), "0:05");
  // The last argument is the offset from UTC: midnight UTC plus 9h reads as 9:00 AM.
  EXPECT_EQ(clock_text(true, at("2026-12-16T00:00:00Z"), at("2026-12-16T00:30:00Z"), 9h), "9:00 AM\u20139:30 AM");
  // An end equal to the start collapses the range to a single time.
  EXPECT_EQ(clock_text(true, at("2026-12-16T00:00:00Z"), at("2026-12-16T00:00:00Z"), 9h), "9:00 AM");

  NextMeetingChoice c;
  c.meeting.id = "m";
  c.meeting.title = "  ";
  c.meeting.startsAt = api::WireTime{at("2026-12-16T10:00:00Z"), 0};
  // Time to the start rounds up, so 61 seconds reads as 2m.
  c.seconds_to_start = 61;
  auto e = next_meeting_entry(true, std::optional<NextMeetingChoice>(c), at("2026-12-16T09:58:59Z"));
  ASSERT_TRUE(e && e->meeting);
  EXPECT_EQ(e->header, "Starts in 2m");
  EXPECT_TRUE(e->meeting->label.starts_with("Untitled meeting \u00b7 ")) << e->meeting->label;
  c.meeting.title = std::string(45, 'x');
  // Time since the start rounds down, so 119 seconds reads as 1m.
  c.seconds_to_start = -119;
  e = next_meeting_entry(true, std::optional<NextMeetingChoice>(c), at("2026-12-16T10:01:59Z"));
  EXPECT_EQ(e->header, "Started 1m ago");
  EXPECT_TRUE(e->meeting->label.starts_with(std::string(40, 'x') + " \u00b7 "));
  // An empty choice still gives an entry with a header, while the bare nullopt below gives no
  // entry at all.
  EXPECT_EQ(next_meeting_entry(true, std::optional<NextMeetingChoice>(), at("2026-12-16T10:00:00Z"))->header,
            "No more meetings today");
  EXPECT_FALSE(next_meeting_entry(true, std::nullopt, at("2026-12-16T10:00:00Z")));
}

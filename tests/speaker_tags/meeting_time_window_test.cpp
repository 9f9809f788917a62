// The meeting window in time, the calendar meeting a call belongs to, whether a meeting is
// live, and the meetings still ahead today.
#include <gtest/gtest.h>

#include "core/speaker_tags/meeting_time_window.hpp"

using namespace vornu;
using namespace vornu::speaker_tags;

namespace {

UtcTime at(std::string_view t) { return parse_rfc3339(t).value(); }

// The start and end must be valid wire times, because the parse results are dereferenced directly.
// A join link is set by default because calendar matching needs one; passing join as false builds
// a meeting that can be live yet is not matched to a call.
api::UpcomingMeeting meeting(std::string id, std::string_view start, std::optional<std::string_view> end = {},
                             std::optional<std::string> provider = {}, bool join = true) {
  api::UpcomingMeeting m;
  m.id = std::move(id);
  m.startsAt = *api::parse_wire_time(start);
  if (end) m.endsAt = *api::parse_wire_time(*end);
  m.provider = std::move(provider);
  if (join) m.joinUrl = "https://zoom.us/j/123456789";
  return m;
}

}  // namespace

// The default policy opens the window 10 minutes before the start and closes it 15 minutes after
// the end, so 10:00 to 10:30 gives 09:50 to 10:45. Both bounds belong to the window, and one
// millisecond outside either is already out.
TEST(MeetingWindow, BoundsAreInclusiveAndAMissingOrEarlyEndMeansOneHour) {
  const auto p = auto_record::AutoRecordPolicy{};
  auto m = meeting("a", "2026-12-16T10:00:00Z", "2026-12-16T10:30:00Z");
  struct Case {
    const char* now;
    bool in;
  } cases[] = {{"2026-12-16T09:50:00Z", true},     {"2026-12-16T09:49:59.999Z", false},
               {"2026-12-16T10:45:00Z", true},     {"2026-12-16T10:45:00.001Z", false},
               {"2026-12-16T19:00:00+09:00", true}};  // 10:00Z in another offset
  for (const auto& c : cases) EXPECT_EQ(meeting_window_contains(m, at(c.now), p), c.in) << c.now;
  // No end, an end equal to the start and an end before it are treated alike: the meeting is taken
  // to last until 11:00, and the 15 minutes after that close the window at 11:15.
  for (auto* end : {static_cast<const char*>(nullptr), "2026-12-16T10:00:00Z", "2026-12-16T09:00:00Z"}) {
    auto open = meeting("b", "2026-12-16T10:00:00Z", end ? std::optional<std::string_view>(end) : std::nullopt);
    EXPECT_TRUE(meeting_window_contains(open, at("2026-12-16T11:15:00Z"), p));
    EXPECT_FALSE(meeting_window_contains(open, at("2026-12-16T11:15:00.000000001Z"), p));
    EXPECT_EQ(meeting_window_end(open.startsAt.instant, open.endsAt ? std::optional(open.endsAt->instant) : std::nullopt, 900),
              at("2026-12-16T11:15:00Z"));
  }
  EXPECT_EQ(meeting_span_distance(at("2026-12-16T10:00:00Z"), at("2026-12-16T10:30:00Z"), at("2026-12-16T10:31:00Z")),
            std::chrono::minutes(1));
  // The assumed hour counts here too: 10:59 lies inside 10:00 to 11:00, so the distance is zero.
  EXPECT_EQ(meeting_span_distance(at("2026-12-16T10:00:00Z"), std::nullopt, at("2026-12-16T10:59:00Z")),
            std::chrono::nanoseconds(0));
}

// Each rule is reached when the one before it leaves no single winner, and the reason returned
// names the rule that decided. The expectations therefore check the path taken as well as the
// meeting picked.
TEST(CalendarMatch, ProviderThenSpanThenCounterpartThenOrder) {
  const auto now = at("2026-12-16T10:05:00Z");
  DetectionState s;
  // Two live meetings, one on zoom: a zoom call takes it; a teams call goes on to the span.
  s.upcoming = {meeting("far", "2026-12-16T09:30:00Z", "2026-12-16T10:00:00Z", "teams"),
                meeting("zoom", "2026-12-16T10:10:00Z", "2026-12-16T10:40:00Z", "zoom")};
  // At 10:05 both windows are open, since "far" lasts until 10:15 and "zoom" opened at 10:00. The
  // provider decides although both spans are equally distant.
  auto z = match_calendar_meeting(s, CallApp::Zoom, now);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->meeting->id, "zoom");
  EXPECT_EQ(z->reason, MatchReason::Provider);
  auto t = match_calendar_meeting(s, CallApp::Teams, now);  // one teams meeting: provider
  ASSERT_TRUE(t);
  EXPECT_EQ(t->meeting->id, "far");
  EXPECT_EQ(t->reason, MatchReason::Provider);
  // Neither provider fits Webex, the distances tie at 5 minutes and neither meeting has a
  // counterpart, so the first in the list wins.
  auto w = match_calendar_meeting(s, CallApp::Webex, now);  // 5 min past one, 5 min before the other
  ASSERT_TRUE(w);
  EXPECT_EQ(w->meeting->id, "far");
  EXPECT_EQ(w->reason, MatchReason::Order);
  // "Zoom" does not equal the provider key "zoom", so the same call now falls through to list
  // order.
  s.upcoming[1].provider = "Zoom";  // letter case counts
  EXPECT_EQ(match_calendar_meeting(s, CallApp::Zoom, now)->reason, MatchReason::Order);
  // These apps get no calendar meeting at all, not even through span or order, although two
  // meetings are live.
  for (auto app : {CallApp::Slack, CallApp::Facetime, CallApp::Whatsapp})
    EXPECT_FALSE(match_calendar_meeting(s, app, now));

  // A browser matches "meet" only; a single candidate ends with span.
  s.upcoming = {meeting("one", "2026-12-16T10:00:00Z", "2026-12-16T10:30:00Z", "chrome")};
  EXPECT_EQ(match_calendar_meeting(s, CallApp::Browser, now)->reason, MatchReason::Span);
  s.upcoming[0].provider = "meet";
  EXPECT_EQ(match_calendar_meeting(s, CallApp::Browser, now)->reason, MatchReason::Provider);
  s.upcoming[0].joinUrl.reset();  // no join link: never matched
  EXPECT_FALSE(match_calendar_meeting(s, CallApp::Browser, now));

  // Both contain now: the one with a counterpart; blanks-only company is none.
  s.upcoming = {meeting("x", "2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z"),
                meeting("y", "2026-12-16T10:00:00Z", "2026-12-16T11:00:00Z")};
  s.upcoming[0].company = " \t\u00a0";
  // One non-blank name among the people is enough to count as a counterpart; the empty entry
  // beside it does no harm.
  s.upcoming[1].people = {"", "Sato"};
  auto c = match_calendar_meeting(s, CallApp::Zoom, now);
  EXPECT_EQ(c->meeting->id, "y");
  EXPECT_EQ(c->reason, MatchReason::Counterpart);
  // Now both meetings have a counterpart, so that rule no longer separates them and the list order
  // picks "x".
  s.upcoming[0].company = "Kestran";
  c = match_calendar_meeting(s, CallApp::Zoom, now);
  EXPECT_EQ(c->meeting->id, "x");
  EXPECT_EQ(c->reason, MatchReason::Order);
  // Both windows closed at 11:15, so there is no candidate left for any rule.
  EXPECT_FALSE(match_calendar_meeting(s, CallApp::Zoom, at("2026-12-16T12:00:00Z")));
}

TEST(LiveMeeting, AnyWindowElseTheRecordedMeeting) {
  DetectionState s;
  s.upcoming = {meeting("m1", "2026-12-16T10:00:00Z", "2026-12-16T10:30:00Z", std::nullopt, false)};
  // This meeting has no join link and still counts as live, unlike in calendar matching.
  EXPECT_EQ(live_meeting_reason(s, at("2026-12-16T10:10:00Z"), std::nullopt, std::nullopt), "a meeting is live");
  // Being the recorded meeting is not enough: "m1" is still two hours away at 08:00, so nothing is
  // live.
  EXPECT_EQ(live_meeting_reason(s, at("2026-12-16T08:00:00Z"), std::nullopt, std::string("m1")), std::nullopt);
  api::LiveRecording r;
  r.sessionId = "s1";
  r.startsAt = *api::parse_wire_time("2026-12-16T07:55:00Z");
  s.live_recordings = {r};
  // No calendar window is open at 08:00, so the answer comes from the live recording whose session
  // id matches, which started five minutes earlier.
  EXPECT_EQ(live_meeting_reason(s, at("2026-12-16T08:00:00Z"), std::string("s1"), std::nullopt),
            "the recorded meeting is live");
  // Ids found in neither the live recordings nor the upcoming meetings give no reason rather than
  // an error.
  EXPECT_EQ(live_meeting_reason(s, at("2026-12-16T08:00:00Z"), std::string("s2"), std::string("nope")), std::nullopt);
  s.live_recordings.clear();
  s.policy.beforeStartSec = 3600;
  s.upcoming[0].startsAt = *api::parse_wire_time("2026-12-16T11:00:00Z");
  s.upcoming[0].endsAt.reset();
  s.upcoming.push_back(meeting("m2", "2026-12-16T09:30:00Z"));
  // 08:00 is outside both windows once the policy lead is back to 10 minutes.
  s.policy.beforeStartSec = 600;
  EXPECT_EQ(live_meeting_reason(s, at("2026-12-16T08:00:00Z"), std::string("s1"), std::string("m2")), std::nullopt);
  // The window of "m2" opens at exactly 09:20, ten minutes before 09:30. It is also the recorded
  // meeting, but the check over all windows comes first and gives its own wording.
  EXPECT_EQ(live_meeting_reason(s, at("2026-12-16T09:20:00Z"), std::string("s1"), std::string("m2")),
            "a meeting is live");
}

// A meeting later today passes before its window has opened, while one that starts after day_end
// does not.
TEST(MeetingWindowOpenAt, TodayOnlyAndNotPastItsEnd) {
  const auto p = auto_record::AutoRecordPolicy{};
  const auto now = at("2026-12-16T12:00:00Z");
  const auto day_end = at("2026-12-17T00:00:00Z");
  EXPECT_FALSE(meeting_window_open_at(meeting("a", "2026-12-17T09:00:00Z"), now, p, day_end));
  EXPECT_TRUE(meeting_window_open_at(meeting("b", "2026-12-16T15:00:00Z"), now, p, day_end));
  // A stated end closes the meeting by itself: 11:55 has passed, although the window with its 15
  // extra minutes would run to 12:10.
  EXPECT_FALSE(meeting_window_open_at(meeting("c", "2026-12-16T11:00:00Z", "2026-12-16T11:55:00Z"), now, p, day_end));
  // Without a stated end the extra 15 minutes do count: 10:50 plus an hour plus 15 minutes is
  // 12:05, still ahead of noon. The next case starts at 10:44:59 and so ran out at 11:59:59.
  EXPECT_TRUE(meeting_window_open_at(meeting("d", "2026-12-16T10:50:00Z"), now, p, day_end));
  EXPECT_FALSE(meeting_window_open_at(meeting("e", "2026-12-16T10:44:59Z"), now, p, day_end));
}

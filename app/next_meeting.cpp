/*
 * Builds the tray's text for the next meeting: a header saying how soon it starts or how long ago
 * it started, and a line with its title and its time of day. The pass's choice goes into
 * next_meeting_entry, which turns the seconds to the start into minutes for meeting_time_label and
 * passes the start and end, with the system's UTC offset, to clock_text. The functions keep no
 * state, and the caller supplies the current time and the language.
 */
#include "app/next_meeting.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornu::app {

std::string meeting_time_label(bool english, TimeLabel kind, std::int64_t minutes) {
  switch (kind) {
    case TimeLabel::StartsIn:
      if (minutes < 60) return english ? fmt::format("Starts in {}m", minutes) : fmt::format("あと {} 分", minutes);
      // Whole hours drop the minutes: 120 gives "Starts in 2h", 135 gives "Starts in 2h 15m".
      if (minutes % 60 == 0) return english ? fmt::format("Starts in {}h", minutes / 60) : fmt::format("あと {} 時間", minutes / 60);
      return english ? fmt::format("Starts in {}h {}m", minutes / 60, minutes % 60)
                     : fmt::format("あと {} 時間 {} 分", minutes / 60, minutes % 60);
    case TimeLabel::Started:
      if (minutes == 0) return english ? "Started just now" : "開始しました";
      return english ? fmt::format("Started {}m ago", minutes) : fmt::format("{} 分前に開始", minutes);
    case TimeLabel::None: break;
  }
  return english ? "No more meetings today" : "今日の予定はありません";
}

std::chrono::seconds local_utc_offset(UtcTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  if (!localtime_r(&s, &local)) return std::chrono::seconds(0);
  const long off = local.tm_gmtoff;
  // An offset of 26 hours or more either way counts as unusable and becomes zero, as does a failed
  // conversion.
  if (off >= 93'600 || off <= -93'600) return std::chrono::seconds(0);
  return std::chrono::seconds(off);
}

namespace {
std::string time_of_day(bool english, UtcTime t, std::chrono::seconds offset) {
  auto local = std::chrono::floor<std::chrono::minutes>(t + offset);
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::hh_mm_ss hms(local - day);
  const int h = static_cast<int>(hms.hours().count());
  const int m = static_cast<int>(hms.minutes().count());
  if (!english) return fmt::format("{}:{:02}", h, m);
  // Hours 0 and 12 both show as 12, so 00:05 reads "12:05 AM" and 13:05 reads "1:05 PM".
  return fmt::format("{}:{:02} {}", h % 12 == 0 ? 12 : h % 12, m, h < 12 ? "AM" : "PM");
}
}  // namespace

std::string clock_text(bool english, UtcTime start, std::optional<UtcTime> end, std::chrono::seconds offset) {
  auto text = time_of_day(english, start, offset);
  if (end && *end > start) text += "\u2013" + time_of_day(english, *end, offset);
  return text;
}

std::optional<tray::NextMeetingEntry> next_meeting_entry(bool english,
                                                         const std::optional<std::optional<NextMeetingChoice>>& next,
                                                         UtcTime now) {
  // The outer optional being empty gives no entry; an empty inner one gives a header without a
  // meeting.
  if (!next) return std::nullopt;
  tray::NextMeetingEntry e;
  if (!*next) {
    e.header = meeting_time_label(english, TimeLabel::None, 0);
    return e;
  }
  const auto& c = **next;
  // Time left rounds up, so 61 seconds show as 2 minutes; time passed rounds down, so 59 seconds
  // give 0 and "Started just now".
  if (c.seconds_to_start > 0)
    e.header = meeting_time_label(english, TimeLabel::StartsIn, std::max<std::int64_t>(1, (c.seconds_to_start + 59) / 60));
  else
    e.header = meeting_time_label(english, TimeLabel::Started, -c.seconds_to_start / 60);
  auto title = std::string(text::trim(c.meeting.title));
  if (title.empty()) title = english ? "Untitled meeting" : "無題の会議";
  // The cut follows the trim, so blanks around the title don't use up the limit.
  title = std::string(text::utf8_cut(title, 40));
  const auto offset = local_utc_offset(now);
  std::optional<UtcTime> end;
  if (c.meeting.endsAt) end = c.meeting.endsAt->instant;
  e.meeting = tray::NextMeetingEntry::Meeting{
      c.meeting.id, title + " \u00b7 " + clock_text(english, c.meeting.startsAt.instant, end, offset)};
  return e;
}

}  // namespace vornu::app

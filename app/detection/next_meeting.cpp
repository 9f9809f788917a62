/*
 * Builds the tray's next-meeting block from a two-level choice. No outer value gives no entry, an
 * empty inner value gives a header alone, and a meeting gives a header plus a line with its title
 * and time.
 */
#include "app/detection/next_meeting.hpp"

#include <algorithm>

#include "app/strings/strings.hpp"
#include "app/strings/user_texts.hpp"
#include "core/base/text.hpp"

namespace vornu::app {

std::optional<tray::NextMeetingEntry> next_meeting_entry(bool english,
                                                         const std::optional<std::optional<NextMeetingChoice>>& next,
                                                         UtcTime now) {
  if (!next) return std::nullopt;
  tray::NextMeetingEntry e;
  if (!*next) {
    e.header = strings::meeting_time_label(english, 2, 0);
    return e;
  }
  const auto& c = **next;
  // Time before the start rounds up and is at least a minute: 61 s gives 2. Time after it rounds
  // down: 119 s late gives 1.
  if (c.seconds_to_start > 0)
    e.header = strings::meeting_time_label(english, 0, std::max<std::int64_t>(1, (c.seconds_to_start + 59) / 60));
  else
    e.header = strings::meeting_time_label(english, 1, -c.seconds_to_start / 60);
  auto title = std::string(text::trim(c.meeting.title));
  if (title.empty()) title = std::string(strings::table(english).prompt_untitled_meeting);
  // The title is cut before the time is appended, so a long title cannot cost the time.
  title = std::string(text::utf8_cut(title, 40));
  const auto offset = strings::local_utc_offset(now);
  std::optional<UtcTime> end;
  if (c.meeting.endsAt) end = c.meeting.endsAt->instant;
  e.meeting = tray::NextMeetingEntry::Meeting{
      c.meeting.id, title + " \u00b7 " + strings::clock_text(english, c.meeting.startsAt.instant, end, offset)};
  return e;
}

}  // namespace vornu::app

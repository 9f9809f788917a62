#pragma once
// The tray's next-meeting texts: how soon the meeting starts, and its title with its time of day
// in local time.
#include <chrono>
#include <optional>
#include <string>

#include "app/tray.hpp"
#include "core/meeting_detect/detection_pass.hpp"

namespace vornu::app {

enum class TimeLabel : std::uint8_t { StartsIn = 0, Started = 1, None = 2 };
std::string meeting_time_label(bool english, TimeLabel kind, std::int64_t minutes);
// "9:00 AM–9:30 AM" / "9:00–9:30" at the local offset; the end only when after the start.
std::string clock_text(bool english, UtcTime start, std::optional<UtcTime> end, std::chrono::seconds offset);
// The system's offset from UTC at `t`.
std::chrono::seconds local_utc_offset(UtcTime t);

// What the tray shows for the pass's choice; none removes the block.
std::optional<tray::NextMeetingEntry> next_meeting_entry(bool english,
                                                         const std::optional<std::optional<NextMeetingChoice>>& next,
                                                         UtcTime now);

}  // namespace vornu::app

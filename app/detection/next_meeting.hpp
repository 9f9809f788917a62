#pragma once
// The tray's next-meeting texts: how soon the meeting starts, and its title with its time of day
// in local time (the sentences are the user texts').
#include <chrono>
#include <optional>
#include <string>

#include "app/windows/tray.hpp"
#include "core/meeting_detect/detection_pass.hpp"

namespace vornu::app {

// What the tray shows for the pass's choice; none removes the block.
std::optional<tray::NextMeetingEntry> next_meeting_entry(bool english,
                                                         const std::optional<std::optional<NextMeetingChoice>>& next,
                                                         UtcTime now);

}  // namespace vornu::app

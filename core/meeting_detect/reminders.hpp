#pragma once
// The reminders five minutes before each upcoming meeting: which meeting occurrences were
// already handled (kept in the settings for 48 hours), when each meeting was first seen, and
// the pass's decision for every meeting that is due.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/upcoming.hpp"
#include "core/base/clock.hpp"
#include "core/settings/settings_interfaces.hpp"

namespace vornu {

class Detection;
struct GateFlags;

inline constexpr std::chrono::seconds reminder_lead{300};

// Why a due reminder is withheld; the log text is reminder_skip_text.
enum class ReminderSkip : std::uint8_t { ImportedLate = 0, Recording = 1, NoteOpen = 2 };
std::string_view reminder_skip_text(ReminderSkip skip);

struct ReminderState {
  std::vector<RemindedMeeting> reminded;
  std::vector<api::UpcomingMeeting> meetings;  // by start
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<RemindedMeetingStore> store;
  std::map<std::string, UtcTime> first_seen;  // by reminder key
};

// "{id}@{start in whole seconds since 1970}".
std::string reminder_key(const api::UpcomingMeeting& meeting);

// The stored list, pruned (and saved back when the prune changed it).
ReminderState reminders_load(std::shared_ptr<const Clock> clock, std::shared_ptr<RemindedMeetingStore> store);
// Keeps the well-formed keys handled in the last 48 hours, at most the latest 500; no save.
void prune_reminded_meetings(ReminderState& state);
// A new list from the refresh: each key keeps the time it was first seen.
void set_reminder_meetings(ReminderState& state, std::vector<api::UpcomingMeeting> meetings);

// The meeting id of a service page's path "/meetings/{id}[/...]"; none for any other path.
std::optional<std::string> meeting_id_from_path(std::string_view path);

// The toast's minutes: the time left rounded up to a minute, 1 to 5.
std::int64_t reminder_minutes(UtcTime now, UtcTime start);

// The toast's launch argument: "openBrief" when the meeting has a counterpart (a company or a
// person whose name is not blank), else "openNote".
std::string_view reminder_launch_argument(const api::UpcomingMeeting& meeting);

struct ReminderDecision {
  api::UpcomingMeeting meeting;
  std::optional<ReminderSkip> skip;  // none: show the toast
};

// The pass's reminder step: handles every meeting due now, saves the list when it grew, logs
// one line per decision in order (withheld or shown) and returns them in that order. `shown_meeting_id` is asked only when
// something is due, with no lock held.
std::vector<ReminderDecision> reminder_step(Detection& detection, const GateFlags& gates,
                                            const std::function<std::optional<std::string>()>& shown_meeting_id);

}  // namespace vornu

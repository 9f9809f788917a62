#pragma once
// The reminder toasts before meetings: the pass's turn for the reminders, the toast's texts,
// and what clicking a toast does.
#include <string>

#include "core/meeting_detect/detection.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::prompt {

struct ReminderToastText {
  std::string title;   // "{title} · {clock time}"
  std::string body;    // "Starting in {} min"
  std::string launch;  // "openBrief" with a counterpart, else "openNote"
};
ReminderToastText reminder_toast_text(bool english, const api::UpcomingMeeting& meeting, UtcTime now);

// The id of the meeting whose service page the main window shows; none when it is hidden,
// minimized, elsewhere or cannot be asked.
std::optional<std::string> meeting_shown_in_main_window(const shell::App& app);

// The detection pass's reminder turn: every due meeting handled, the shown ones as toasts
// handed to the blocking pool.
void run_reminders(const shell::App& app, const GateFlags& gates);

// A reminder toast clicked: the meeting's page in the main window.
void open_note_from_reminder(const shell::App& app, const std::string& meeting_id);

}  // namespace vornu::prompt

#pragma once
// The meeting prompt windows and what the prompt's events, answers and automatic starts and
// stops do with them. Runs on the caller's task; never under the detection lock.
#include <atomic>
#include <optional>
#include <string>

#include "app/bridge/recording.hpp"
#include "core/meeting_detect/detection.hpp"
#include "core/meeting_detect/meeting_link.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::prompt {

inline constexpr double prompt_width = 504;
inline constexpr double prompt_height = 96;

// Opens, refreshes or closes the prompt windows for one event, or starts the automatic start.
void apply_prompt_event(const shell::App& app, PromptEvent event);
// A new prompt window, after closing any earlier one: hidden, placed top right of the monitor
// under the mouse, then shown without taking the focus.
void open_prompt_window(const shell::App& app);
// Destroys every prompt window (no close request).
void close_prompt_windows(const shell::App& app);
// Back to the first size, and the page reloaded.
void reload_prompt_windows(const shell::App& app);
// The user dismissed the prompt `id`; another id changes nothing.
void dismiss_prompt(const shell::App& app, const std::string& id);
// Why a start from a prompt did not happen, as a desktop notice.
void show_prompt_notice(const shell::App& app, const bridge::StartOutcome& outcome);
void log_meeting_match(const PendingPrompt& p);

// The physical position of a prompt window on a work area: its right edge 4 logical pixels
// inside the area's, its top 4 below the area's top.
shell::Position prompt_window_position(const shell::Monitor& monitor);
// How many prompt windows this run has opened: the next label's number.
std::uint64_t prompt_windows_opened();

rt::Task<void> accept_prompt(shell::App app, std::string id);
rt::Task<void> start_prompted_recording(shell::App app, std::optional<std::string> meeting_id,
                                        std::optional<MeetingLink> join_link, StartTrigger trigger);
rt::Task<void> auto_start_task(shell::App app, PendingPrompt prompt);
rt::Task<void> auto_finish_task(shell::App app, std::string session_id, std::optional<std::string> meeting_id);

// The main window moved beside the meeting (kept where it was when it cannot be asked), and
// the outer rectangle given to a window.
void place_window_beside_meeting(const shell::App& app, std::optional<std::string> meeting_id);
void apply_window_rect(shell::Window& window, const WindowRect& rect);
// A window's outer rectangle and a shell rectangle (a monitor's work area) in whole pixels,
// rounded: what the placement puts and what it reads back later compare alike.
std::optional<WindowRect> outer_rect(const shell::Window& w);
ScreenRect screen_rect(const shell::Rect& r);

}  // namespace vornu::prompt

#pragma once
// What the prompt, presence and muted-hint commands ask of meeting detection's small windows:
// detection's own placement, reload and link opening by default; tests may replace an action
// (an empty action does nothing).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/meeting_detect/meeting_link.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::bridge {

// The kind of the muted hint on screen; one value for the process, none while no hint is open.
enum class MutedHintKind : std::uint8_t { TalkingWhileMuted = 0, SoundWhileMuted = 1, MicSilent = 2, None = 255 };
MutedHintKind muted_hint_kind();
void set_muted_hint_kind(MutedHintKind kind);

struct LocalWindowActions {
  // Reloads every window whose label begins with "prompt-".
  std::function<void(const shell::App&)> reload_prompt_windows;
  // Opens a join link: in the meeting's own application where it registered, else the browser.
  std::function<void(const shell::App&, const MeetingLink&)> open_meeting_link;
  // Moves the main window beside the meeting.
  std::function<void(const shell::App&, const std::optional<std::string>& meeting_id)> place_window_beside_meeting;
  // Sets the kind to none, then closes "muted-hint" without a close request.
  std::function<void(const shell::App&)> close_muted_hint;
  // Closes "presence" without a close request.
  std::function<void(const shell::App&)> close_presence_window;
};

LocalWindowActions& local_window_actions();

}  // namespace vornu::bridge

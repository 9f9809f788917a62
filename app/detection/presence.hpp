#pragma once
// The recording presence window: a tiny card in the bottom-right corner while a recording runs
// and the main window is not in front; a click on it opens the note being recorded.
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace vornu::presence {

inline constexpr std::string_view presence_label = "presence";
inline constexpr double presence_width = 80;
inline constexpr double presence_height = 120;

// One turn of the detection pass: opens or closes the window as the recording, the account's
// switch, the main window and the user's close for this recording say.
void presence_step(const shell::App& app);
// Destroys the window (no close request); errors are ignored.
void close_presence_window(const shell::App& app);
// "presence.html#" and the window's text, form-encoded.
std::string presence_page_address(bool english);

}  // namespace vornu::presence

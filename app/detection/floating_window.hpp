#pragma once
// The small always-on-top windows of meeting detection (the prompts, the recording presence,
// the muted hint): one set of window attributes, and the place in a corner of a work area.
#include <string>

#include "platform/shell/shell.hpp"

namespace vornu::floating {

// Hidden until shown, never focused, undecorated, on top, out of screen captures and the
// taskbar, transparent, on the local pages only.
shell::WindowOptions floating_window_options(const shell::App& app, std::string label, std::string url,
                                             shell::Size inner);

// A monitor's scale factor as these windows use it: at least 0.5 (NaN counts as 0.5).
double placement_scale(const shell::Monitor& monitor);
// Rounded with halves away from zero and saturated to the signed 32-bit range; NaN gives 0.
double round_to_i32(double v);
// The physical position that leaves a window `width` × `height` logical pixels, plus a margin
// of 4, at the bottom right of the monitor's work area; never left of or above the area.
shell::Position bottom_right_position(const shell::Monitor& monitor, double width, double height);

}  // namespace vornu::floating

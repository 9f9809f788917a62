#pragma once
// Where the program puts its own windows beside the meeting and on the screen, in physical
// pixels. Pure functions: they compute rectangles and never touch a window.
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/screen_rect.hpp"

namespace vornu::speaker_tags {

using vornu::ScreenRect;

// The right-hand strip of `meeting`, 420 logical pixels wide (at most its width), flush with
// its right and bottom edges, leaving 104 logical pixels free on top unless that would make it
// shorter than 480.
ScreenRect beside_meeting_rect(const ScreenRect& meeting, double scale);

// `saved` when `current` is within 2 pixels of `placed` in each value and `saved` overlaps one
// of `monitors` with a positive area; none otherwise.
std::optional<ScreenRect> restore_rect_if_unmoved(const ScreenRect& current, const ScreenRect& placed,
                                                  const ScreenRect& saved, std::span<const ScreenRect> monitors);

// The scale factor the placements use: at least 0.5, and 0.5 for one that is not a number.
double placement_scale(double scale);
// Logical pixels to physical: nearest with halves away from zero, clamped to the unsigned range.
std::uint32_t physical_pixels(double logical, double scale);

}  // namespace vornu::speaker_tags

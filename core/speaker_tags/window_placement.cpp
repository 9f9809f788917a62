/*
 * Computes where a window goes beside the meeting and whether a window that was placed may return
 * to its earlier rectangle. Logical sizes are scaled and rounded to pixels first, so the later
 * arithmetic runs on integers.
 */
#include "core/speaker_tags/window_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vornu::speaker_tags {
namespace {

constexpr double side_panel = 420;
constexpr double top_margin = 104;
constexpr double minimum_height = 480;
constexpr std::int64_t restore_tolerance = 2;

std::uint32_t clamp_u32(double v) {
  // The negated test also catches NaN; converting NaN or an out-of-range double to an integer
  // would be undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// std::max would hand a NaN first argument straight back, hence the separate test.
double placement_scale(double scale) { return std::isnan(scale) ? 0.5 : std::max(scale, 0.5); }

std::uint32_t physical_pixels(double logical, double scale) { return clamp_u32(std::round(logical * scale)); }

ScreenRect beside_meeting_rect(const ScreenRect& m, double scale) {
  const double s = placement_scale(scale);
  const std::uint32_t width = std::min(physical_pixels(side_panel, s), m.width);
  const std::uint32_t top = physical_pixels(top_margin, s);
  const std::uint32_t minimum = physical_pixels(minimum_height, s);
  const std::uint32_t room = top > m.height ? 0 : m.height - top;
  // At scale 1, a meeting 1080 high leaves 976 below the margin; one 500 high leaves only 396, so
  // the strip takes 480; one 400 high is covered fully.
  const std::uint32_t height = room >= minimum ? room : std::min(m.height, minimum);
  // Wrapping 32-bit arithmetic, as the desktop's coordinates do.
  const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.x) + m.width - width);
  const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.y) + m.height - height);
  return {x, y, width, height};
}

std::optional<ScreenRect> restore_rect_if_unmoved(const ScreenRect& current, const ScreenRect& placed,
                                                  const ScreenRect& saved, std::span<const ScreenRect> monitors) {
  // Widened to 64 bits so that neither signed positions nor unsigned sizes can overflow in the
  // subtraction. A difference of 2 passes, 3 does not.
  auto off = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) > restore_tolerance; };
  if (off(current.x, placed.x) || off(current.y, placed.y) || off(current.width, placed.width) ||
      off(current.height, placed.height))
    return std::nullopt;
  for (const auto& m : monitors) {
    const std::int64_t mx = m.x, my = m.y, sx = saved.x, sy = saved.y;
    // Strict comparisons: a rectangle starting at x 1920 does not overlap a monitor spanning 0 to
    // 1920.
    if (mx < sx + saved.width && sx < mx + m.width && my < sy + saved.height && sy < my + m.height) return saved;
  }
  return std::nullopt;
}

}  // namespace vornu::speaker_tags

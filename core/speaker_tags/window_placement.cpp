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
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = std::uint64_t(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

}  // namespace

double placement_scale(double scale) { return std::isnan(scale) ? 0.5 : std::max(scale, 0.5); }

std::uint32_t physical_pixels(double logical, double scale) { return clamp_u32(std::round(logical * scale)); }

ScreenRect beside_meeting_rect(const ScreenRect& m, double scale) {
  const double s = placement_scale(scale);
  const std::uint32_t width = std::min(physical_pixels(side_panel, s), m.width);
  const std::uint32_t top = physical_pixels(top_margin, s);
  const std::uint32_t minimum = physical_pixels(minimum_height, s);
  const std::uint32_t room = top > m.height ? 0 : m.height - top;
  const std::uint32_t height = room >= minimum ? room : std::min(m.height, minimum);
  // Wrapping 32-bit arithmetic, as the desktop's coordinates do.
  const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.x) + m.width - width);
  const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.y) + m.height - height);
  return {x, y, width, height};
}

std::optional<ScreenRect> restore_rect_if_unmoved(const ScreenRect& current, const ScreenRect& placed,
                                                  const ScreenRect& saved, std::span<const ScreenRect> monitors) {
  auto off = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) > restore_tolerance; };
  if (off(current.x, placed.x) || off(current.y, placed.y) || off(current.width, placed.width) ||
      off(current.height, placed.height))
    return std::nullopt;
  for (const auto& m : monitors) {
    const std::int64_t mx = m.x, my = m.y, sx = saved.x, sy = saved.y;
    if (mx < sx + saved.width && sx < mx + m.width && my < sy + saved.height && sy < my + m.height) return saved;
  }
  return std::nullopt;
}

ScreenRect fit_tour_rect(const ScreenRect& w, double scale, std::uint32_t fw, std::uint32_t fh) {
  const double s = placement_scale(scale);
  const std::uint32_t panel = physical_pixels(side_panel, s);
  const std::uint32_t available = w.width > panel ? w.width - panel : w.width;
  const std::uint32_t room_w = available > fw ? available - fw : 0;
  const std::uint32_t room_h = w.height > fh ? w.height - fh : 0;
  const double base_w = std::max(960 * s, 1.0);
  const double base_h = std::max(540 * s, 1.0);
  const double k = std::min({room_w / base_w, room_h / base_h, 1.0});
  const std::uint32_t content_w = std::min(room_w, clamp_u32(std::round(base_w * k)));
  const std::uint32_t content_h = std::min(room_h, clamp_u32(std::round(base_h * k)));
  const std::uint32_t outer_w = std::min(available, sat_add(content_w, fw));
  const std::uint32_t outer_h = std::min(w.height, sat_add(content_h, fh));
  const auto x = static_cast<std::int32_t>(std::int64_t(w.x) + (available - outer_w) / 2);
  const auto y = static_cast<std::int32_t>(std::int64_t(w.y) + (w.height - outer_h) / 2);
  return {x, y, outer_w, outer_h};
}

}  // namespace vornu::speaker_tags

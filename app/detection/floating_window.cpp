/*
 * Supplies the window options, scale and corner position for the small detection windows. Sizes
 * come in logical pixels and work areas in physical ones, so bottom_right_position multiplies by
 * placement_scale before it subtracts, and round_to_i32 brings the result into range.
 */
#include "app/detection/floating_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/shell/state.hpp"
#include "app/windows/window.hpp"

namespace vornu::floating {

shell::WindowOptions floating_window_options(const shell::App& app, std::string label, std::string url,
                                             shell::Size inner) {
  shell::WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  o.title = "Vornu";
  o.inner_size = inner;
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.visible = false;
  o.decorations = false;
  o.always_on_top = true;
  o.focused = false;
  o.content_protected = true;
  o.skip_taskbar = true;
  o.shadow = false;
  o.transparent = true;
  if (auto st = app ? app->try_state<state::AppState>() : nullptr) {
    // The handler captures its own copy, so it does not depend on the app state staying alive.
    auto origins = st->origins;
    o.on_navigation = [origins](const url::Url& u) { return window::local_window_navigation(origins, u); };
  }
  return o;
}

double placement_scale(const shell::Monitor& m) {
  // std::max would hand a NaN first argument straight back, hence the separate test.
  return std::isnan(m.scale_factor) ? 0.5 : std::max(m.scale_factor, 0.5);
}

double round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  return std::clamp(v, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max()));
}

shell::Position bottom_right_position(const shell::Monitor& m, double width, double height) {
  const double s = placement_scale(m);
  // For a work area of 1920 by 1040 at the origin, scale 1.5 and a window of 300 by 100, x is 1920
  // - 304 * 1.5 = 1464 and y is 1040 - 104 * 1.5 = 884. A window larger than the area starts at
  // its top left edge.
  const auto& a = m.work_area;
  return {round_to_i32(std::max(a.position.x + a.size.width - (width + 4) * s, a.position.x)),
          round_to_i32(std::max(a.position.y + a.size.height - (height + 4) * s, a.position.y))};
}

}  // namespace vornu::floating

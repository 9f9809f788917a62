// Where the small always-on-top windows go in the bottom-right corner of a work area.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/detection/floating_window.hpp"

using namespace vornu;

// Each expected position is the work area's far edge minus the scaled window size and a scaled gap
// of 4. At scale 1.5 the left-hand monitor gives x = -2560 + 2560 - 80 * 1.5 - 4 * 1.5 = -126. At
// 1.125 the plain case gives 1001 - 90 - 4.5 = 906.5, which rounds to 907.
TEST(FloatingWindow, BottomRightPlacesOnAnyWorkArea) {
  struct Case {
    const char* what;
    shell::Rect work_area;
    double scale, width, height, x, y;
  };
  // NaN compares false with everything, so a plain "less than a half" check would let it through;
  // the table expects it to act as 0.5.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"presence on a plain monitor", {{0, 0}, {1920, 1040}}, 1.0, 80, 120, 1836, 916},
      {"muted hint", {{0, 0}, {1920, 1040}}, 1.0, 324, 116, 1592, 920},
      {"silence hint", {{0, 0}, {1920, 1040}}, 1.0, 324, 148, 1592, 888},
      {"a monitor to the left, scaled", {{-2560, -200}, {2560, 1400}}, 1.5, 80, 120, -126, 1014},
      {"a half pixel rounds away from zero", {{0, 0}, {1001, 1001}}, 1.125, 80, 120, 907, 862},
      {"a negative half pixel too", {{-2000, -2000}, {1000, 1000}}, 1.125, 80, 120, -1095, -1140},
      {"too small a work area keeps the window inside its left and top", {{10, 20}, {50, 60}}, 2.0, 324, 148, 10, 20},
      {"scale below a half counts as a half", {{0, 0}, {1000, 1000}}, 0.1, 80, 120, 958, 938},
      {"no scale at all counts as a half", {{0, 0}, {1000, 1000}}, nan, 80, 120, 958, 938},
      {"beyond 32 bits saturates", {{3e9, -3e9}, {100, 100}}, 1.0, 80, 120, 2147483647, -2147483648.0},
  };
  for (const auto& c : cases) {
    shell::Monitor m;
    m.work_area = c.work_area;
    m.area = c.work_area;
    m.scale_factor = c.scale;
    auto p = floating::bottom_right_position(m, c.width, c.height);
    EXPECT_EQ(p.x, c.x) << c.what;
    EXPECT_EQ(p.y, c.y) << c.what;
  }
}

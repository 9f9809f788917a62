// Where the main window goes beside the meeting, when it may go back, and the tour's frame.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/speaker_tags/window_placement.hpp"

using namespace vornu::speaker_tags;

// The window is 420 wide and starts 104 below the meeting's top, both times the scale, aligned to
// its right and bottom edges. Scale 1.125 gives 472.5, rounded to 473. Scales below 0.5 and NaN
// count as 0.5. The top gap shrinks to keep a height of 480 times the scale: at 1040 high and
// scale 2 it is 1040 - 960 = 80, not 208.
TEST(WindowPlacement, BesideTheMeeting) {
  struct Case {
    ScreenRect meeting;
    double scale;
    ScreenRect want;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1.0, {1500, 104, 420, 976}},
      {{0, 0, 1920, 1080}, 1.5, {1290, 156, 630, 924}},
      {{0, 0, 1920, 1080}, 1.125, {1447, 117, 473, 963}},
      {{100, 50, 400, 500}, 1.0, {100, 70, 400, 480}},
      {{0, 0, 800, 300}, 1.0, {380, 0, 420, 300}},
      {{0, 0, 1920, 1080}, 0.3, {1710, 52, 210, 1028}},
      {{0, 0, 1920, 1080}, std::nan(""), {1710, 52, 210, 1028}},
      {{0, 0, 1920, 1040}, 1.0, {1500, 104, 420, 936}},
      {{0, 0, 1920, 1040}, 2.0, {1080, 80, 840, 960}},
      {{0, 0, 1920, 500}, 1.0, {1500, 20, 420, 480}},
      {{-1920, 0, 1920, 1080}, 1.0, {-420, 104, 420, 976}},
  };
  for (const auto& c : cases) EXPECT_EQ(beside_meeting_rect(c.meeting, c.scale), c.want) << c.scale;
}

TEST(WindowPlacement, RestoreOnlyWhenUnmovedAndOnAScreen) {
  const ScreenRect placed{1500, 104, 420, 936};
  const ScreenRect saved{100, 100, 1200, 800};
  const std::vector<ScreenRect> monitors{{0, 0, 1920, 1080}};
  // Differences of up to 2 pixels count as unmoved; each case below is off by 3 in one of the four
  // values.
  EXPECT_EQ(restore_rect_if_unmoved({1502, 104, 420, 938}, placed, saved, monitors), saved);
  for (auto current : {ScreenRect{1503, 104, 420, 936}, ScreenRect{1500, 101, 420, 936},
                       ScreenRect{1500, 104, 417, 936}, ScreenRect{1500, 104, 420, 939}})
    EXPECT_FALSE(restore_rect_if_unmoved(current, placed, saved, monitors));
  EXPECT_FALSE(restore_rect_if_unmoved(placed, placed, {1920, 0, 800, 600}, monitors));  // touches the edge only
  EXPECT_FALSE(restore_rect_if_unmoved(placed, placed, saved, {}));
  // One column of pixels on a monitor is enough to restore.
  EXPECT_EQ(restore_rect_if_unmoved(placed, placed, {1919, 0, 800, 600}, monitors), (ScreenRect{1919, 0, 800, 600}));
}


// The recording presence window through the program's own start-up, against the stand-in
// service with the program's own recorder: when it shows and where, its page and text in both
// languages, and each reason it goes away.
#include <gtest/gtest.h>

#include "recording_program.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::monitor;

class PresenceWindow : public testing::RecordingProgram {
 protected:
  std::optional<shell::headless::WindowState> presence() const { return s.control().window_state("presence"); }
  bool presence_shown() const { return shown("presence"); }
  bool presence_gone() const { return gone("presence"); }
};

TEST_F(PresenceWindow, ShowsWhileRecordingBehindTheMainWindowAndLeavesForEachReason) {
  start();
  main_to_front();
  record();
  // The main window in front shows the recording itself.
  ASSERT_TRUE(passes.wait());
  EXPECT_FALSE(presence());

  ASSERT_TRUE(s.control().minimize("main"));
  ASSERT_TRUE(presence_shown());
  EXPECT_TRUE(logged("recording presence: shown"));
  auto w = *presence();
  EXPECT_EQ(page("presence"), "presence.html#Open+the+note+being+recorded");
  EXPECT_EQ(w.title, "Vornu");
  EXPECT_EQ(w.inner_size.width, 80);
  EXPECT_EQ(w.inner_size.height, 120);
  EXPECT_EQ(w.outer_position.x, 1836);  // 4 logical pixels from the work area's right and bottom
  EXPECT_EQ(w.outer_position.y, 916);
  EXPECT_FALSE(w.focused || w.focused_at_creation);
  EXPECT_TRUE(w.always_on_top && w.skip_taskbar && w.content_protected && w.transparent);
  EXPECT_FALSE(w.decorations || w.resizable || w.minimizable || w.maximizable || w.shadow);

  // Brought to the front, the main window takes over; losing the focus brings a new window back.
  main_to_front();
  ASSERT_TRUE(presence_gone());
  EXPECT_TRUE(logged("recording presence: hidden (window in front)"));
  main_loses_focus();
  ASSERT_TRUE(presence_shown());
  EXPECT_TRUE(logged("recording presence: shown", 2));

  // Closed by the user: away for the rest of this recording.
  EXPECT_EQ(s.control().fire_window_event("presence", shell::WindowEvent::Kind::CloseRequested), false);
  EXPECT_TRUE(logged("recording presence: closed for this recording"));
  ASSERT_TRUE(passes.wait(3));
  EXPECT_FALSE(presence());
  EXPECT_EQ(count("recording presence: shown"), 2u);
  stop();
  ASSERT_TRUE(passes.wait());
  EXPECT_FALSE(presence());

  // The next recording shows it again, once a window can be built.
  s.control().fail_window_creation("no window today");
  record();
  EXPECT_TRUE(logged("recording presence: cannot open the window: no window today"));
  s.control().fail_window_creation(std::nullopt);
  ASSERT_TRUE(presence_shown());
  EXPECT_TRUE(logged("recording presence: shown", 3));

  stop();
  ASSERT_TRUE(presence_gone());
  EXPECT_TRUE(logged("recording presence: hidden (not recording)"));
  EXPECT_EQ(count("recording presence: hidden ("), 2u);
}

TEST_F(PresenceWindow, FollowsTheAccountsSwitch) {
  start(R"("meetingPrefs":{"showRecordingIndicator":false})");
  ASSERT_TRUE(logged("recording presence: the account's indicator switch is off"));
  ASSERT_TRUE(s.control().minimize("main"));
  record();
  ASSERT_TRUE(passes.wait(3));
  EXPECT_FALSE(presence());

  auto d = s.app()->try_state<state::Detection>();
  model.set_upcoming("[]", R"("meetingPrefs":{"showRecordingIndicator":true})");
  d->refresh_requested.notify_one();
  ASSERT_TRUE(logged("recording presence: the account's indicator switch is on"));
  ASSERT_TRUE(presence_shown());

  model.set_upcoming("[]", R"("meetingPrefs":{"showRecordingIndicator":false})");
  d->refresh_requested.notify_one();
  ASSERT_TRUE(presence_gone());
  EXPECT_TRUE(logged("recording presence: hidden (indicator off)"));
  stop();
}

TEST_F(PresenceWindow, SpeaksJapaneseAndSitsInTheCornerOfTheMonitorUnderTheMouse) {
  s.ui.set(0x0411);
  start();
  s.control().set_monitors({monitor({{0, 0}, {1920, 1040}}, 1.0), monitor({{1920, 0}, {2560, 1400}}, 1.5)});
  s.control().set_cursor(shell::Position{2500, 700});
  ASSERT_TRUE(s.control().minimize("main"));
  record();
  ASSERT_TRUE(presence_shown());
  auto w = *presence();
  EXPECT_EQ(page("presence"),
            "presence.html#%E9%8C%B2%E9%9F%B3%E4%B8%AD%E3%81%AE%E3%83%A1%E3%83%A2%E3%82%92%E9%96%8B%E3%81%8F");
  EXPECT_EQ(w.outer_position.x, 4354);  // 1920 + 2560 − 84 × 1.5
  EXPECT_EQ(w.outer_position.y, 1214);  // 1400 − 124 × 1.5
  stop();
}

}  // namespace
}  // namespace vornu

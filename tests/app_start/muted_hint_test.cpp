// The muted hint through the program's own start-up, against the stand-in service with the
// program's own recorder over the stand-in audio: the talking and computer-audio hints on muted
// tracks, the silent-microphone hint, their pages in both languages, their places and sizes,
// and what closes them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/pages/local_windows.hpp"
#include "app/shell/settings_store.hpp"
#include "recording_program.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using bridge::MutedHintKind;
using testing::eventually;

class MutedHint : public testing::RecordingProgram {
 protected:
  Recorder& recorder() { return *s.state()->recorder; }
  std::optional<shell::headless::WindowState> hint() const { return s.control().window_state("muted-hint"); }
  // The level state of a muted track has heard speech (4 of 6 half-second windows loud).
  bool speech_heard(Locked<LevelWindows>& levels) {
    return eventually([&] {
      std::lock_guard lock(levels.mutex);
      return levels.value.speech_heard;
    }, 30s);
  }
  void expect_window(double height, double y) {
    auto w = hint();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "Vornu");
    EXPECT_EQ(w->inner_size.width, 324);
    EXPECT_EQ(w->inner_size.height, height);
    EXPECT_EQ(w->outer_position.x, 1592);  // 1920 − 328
    EXPECT_EQ(w->outer_position.y, y);
    EXPECT_FALSE(w->focused || w->focused_at_creation);
    EXPECT_TRUE(w->always_on_top && w->skip_taskbar && w->content_protected && w->transparent);
    EXPECT_FALSE(w->decorations || w->resizable || w->minimizable || w->maximizable || w->shadow);
  }
  std::string act(std::string_view command) {
    auto r = s.control().invoke("muted-hint", command, json::parse("{}").value());
    if (!r.answered) return "unanswered";
    return r.resolved ? "resolved" : "rejected: " + r.rejection;
  }
};

const std::string talking_page =
    "muted.html#t=You%27re+muted&b=Are+you+talking%3F+Your+voice+isn%27t+being+recorded.&c=Close&u=Unmute";

TEST_F(MutedHint, TalkingOnAMutedMicrophoneIsShownOnceTheMainWindowStepsBackAndGoesWithTheMute) {
  start();
  main_to_front();
  record();
  ASSERT_TRUE(set_muted(recorder(), true));
  // Heard while the service's page is in front: that page shows it, no window.
  ASSERT_TRUE(speech_heard(*recorder().mic_levels));
  ASSERT_TRUE(passes.wait());
  EXPECT_TRUE(gone("muted-hint"));

  main_loses_focus();
  ASSERT_TRUE(shown("muted-hint"));
  EXPECT_TRUE(logged("mic: talking while muted, notified"));
  EXPECT_EQ(page("muted-hint"), talking_page);
  expect_window(152, 884);
  EXPECT_EQ(bridge::muted_hint_kind(), MutedHintKind::TalkingWhileMuted);

  // The hint's own action unmutes the microphone and closes it.
  EXPECT_EQ(act("local_muted_unmute"), "resolved");
  EXPECT_TRUE(logged("mic: unmute from the notification"));
  EXPECT_FALSE(recorder().mic_muted->load());
  EXPECT_TRUE(gone("muted-hint"));
  EXPECT_EQ(bridge::muted_hint_kind(), MutedHintKind::None);

  // Muted anew: the next speech is the first since the mute. Unmuted elsewhere (the service's
  // page), the hint goes at the next pass.
  (void)set_muted(recorder(), true);
  ASSERT_TRUE(logged("mic: talking while muted, notified", 2));
  ASSERT_TRUE(shown("muted-hint"));
  (void)set_muted(recorder(), false);
  ASSERT_TRUE(gone("muted-hint"));
  EXPECT_EQ(bridge::muted_hint_kind(), MutedHintKind::None);

  // And with the recording over.
  (void)set_muted(recorder(), true);
  ASSERT_TRUE(logged("mic: talking while muted, notified", 3));
  ASSERT_TRUE(shown("muted-hint"));
  stop();
  ASSERT_TRUE(gone("muted-hint"));
}

// Whatever the microphone's level state says, the talking hint is raised only while it is muted.
TEST_F(MutedHint, TheTalkingHintNeedsTheMicrophoneMuted) {
  start();
  main_loses_focus();
  record();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorder().silence_watch->mutex);
    return recorder().silence_watch->value.sound_heard;
  }, 30s));
  // With the microphone paused few packets reset what the test puts into the level state, and it
  // is put there again and again while two passes run.
  s.audio->set_paused("mic-1", true);
  auto speech_in_the_levels = [&] {
    std::lock_guard lock(recorder().mic_levels->mutex);
    auto& l = recorder().mic_levels->value;
    l.speech_heard = true;
    l.last_update = recorder().clock->monotonic_now();
  };
  std::atomic<bool> done{false};
  std::thread speaking([&] {
    while (!done) {
      speech_in_the_levels();
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool passed = passes.wait();
  done = true;
  speaking.join();
  ASSERT_TRUE(passed);
  EXPECT_FALSE(s.control().window_state("muted-hint"));
  EXPECT_EQ(count("mic: talking while muted, notified"), 0u);

  ASSERT_TRUE(set_muted(recorder(), true));
  speech_in_the_levels();
  ASSERT_TRUE(shown("muted-hint"));
  EXPECT_EQ(page("muted-hint"), talking_page);
  stop();
}

TEST_F(MutedHint, BothTracksMutedRaiseTheMicrophoneFirstAndTheSwitchSilencesBoth) {
  start();
  main_loses_focus();
  record();
  (void)set_muted(recorder(), true);
  (void)set_theirs_muted(recorder(), true);
  ASSERT_TRUE(shown("muted-hint"));
  EXPECT_EQ(page("muted-hint"), talking_page);
  ASSERT_TRUE(speech_heard(*recorder().theirs_levels));
  ASSERT_TRUE(passes.wait());
  EXPECT_EQ(count("computer audio: sound while muted, notified"), 0u);

  // The microphone unmuted: its hint goes, and the computer audio's comes next.
  (void)set_muted(recorder(), false);
  ASSERT_TRUE(logged("computer audio: sound while muted, notified"));
  ASSERT_TRUE(eventually([&] { return page("muted-hint").find("Computer+audio") != std::string::npos; }, 30s));
  EXPECT_EQ(page("muted-hint"),
            "muted.html#t=Computer+audio+is+muted&b=Your+computer+is+playing+sound+that+isn%27t+being+recorded."
            "&c=Close&u=Unmute+computer+audio");
  expect_window(152, 884);
  EXPECT_EQ(act("local_muted_unmute"), "resolved");
  EXPECT_TRUE(logged("computer audio: unmute from the notification"));
  EXPECT_FALSE(recorder().theirs_muted->load());
  EXPECT_TRUE(gone("muted-hint"));

  // Switched off from the service's page: the hint on screen goes with the switch, and
  // neither kind is raised again, however loud.
  (void)set_muted(recorder(), true);
  ASSERT_TRUE(logged("mic: talking while muted, notified", 2));
  ASSERT_TRUE(shown("muted-hint"));
  auto off = s.control().invoke("main", "bridge_muted_talk_set", json::parse(R"({"enabled":false})").value(),
                                server.url("/meetings"));
  ASSERT_TRUE(off.answered && off.resolved) << off.rejection;
  EXPECT_TRUE(gone("muted-hint"));
  EXPECT_EQ(bridge::muted_hint_kind(), MutedHintKind::None);
  (void)set_muted(recorder(), false);
  (void)set_muted(recorder(), true);
  (void)set_theirs_muted(recorder(), true);
  ASSERT_TRUE(speech_heard(*recorder().mic_levels));
  ASSERT_TRUE(speech_heard(*recorder().theirs_levels));
  ASSERT_TRUE(passes.wait(3));
  EXPECT_TRUE(gone("muted-hint"));
  EXPECT_EQ(count("while muted, notified"), 3u);
  stop();
}

TEST_F(MutedHint, ASilentMicrophoneIsShownOnceInJapaneseEvenWithTheMutedWarningOff) {
  s.audio = std::make_shared<platform::audio::sim::SimAudioSystem>(10.0);  // 20 s of silence in 2
  s.ui.set(0x0411);
  start();
  main_loses_focus();
  s.audio->set_signal("mic-1", platform::audio::sim::Signal::silence());
  s.state()->settings->update([](prefs::Settings& st) { st.muted_talk_alert = false; });
  const auto id = record();
  ASSERT_TRUE(shown("muted-hint"));
  EXPECT_TRUE(logged("session " + id + ": mic: no sound for 20 s (digital silence)"));
  EXPECT_TRUE(logged("mic: silence warning notified"));
  EXPECT_EQ(page("muted-hint"),
            "muted.html#t=%E3%83%9E%E3%82%A4%E3%82%AF%E3%81%8B%E3%82%89%E9%9F%B3%E3%81%8C%E5%B1%8A%E3%81%84%E3%81%A6"
            "%E3%81%84%E3%81%BE%E3%81%9B%E3%82%93"
            "&b=%E3%81%82%E3%81%AA%E3%81%9F%E3%81%AE%E5%A3%B0%E3%81%AF%E9%8C%B2%E9%9F%B3%E3%81%95%E3%82%8C%E3%81%A6%E3"
            "%81%84%E3%81%BE%E3%81%9B%E3%82%93%E3%80%82%E3%83%9E%E3%82%A4%E3%82%AF%E3%82%92%E7%A2%BA%E3%81%8B%E3%82%81"
            "%E3%82%8B%E3%81%8B%E3%80%81Vornu+%E3%81%A7%E5%88%A5%E3%81%AE%E3%83%9E%E3%82%A4%E3%82%AF%E3%82%92%E9%81%B8"
            "%E3%82%93%E3%81%A7%E3%81%8F%E3%81%A0%E3%81%95%E3%81%84%E3%80%82"
            "&c=%E9%96%89%E3%81%98%E3%82%8B");  // no action: there is nothing to unmute
  expect_window(160, 876);
  EXPECT_EQ(bridge::muted_hint_kind(), MutedHintKind::MicSilent);

  // Sound again: the hint goes at the next pass and the same recording never shows it again.
  s.audio->set_signal("mic-1", platform::audio::sim::Signal::noise(-30));
  ASSERT_TRUE(gone("muted-hint"));
  EXPECT_TRUE(logged("mic: sound again after the silence warning"));
  ASSERT_TRUE(passes.wait());
  EXPECT_EQ(count("mic: silence warning notified"), 1u);
  stop();
}

}  // namespace
}  // namespace vornu

// The silent-microphone watch and the talking-while-muted level windows.
#include <gtest/gtest.h>

#include "core/dead_mic/silence_watch.hpp"
#include "core/recorder/level_windows.hpp"
#include "support/log_capture.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using Kind = SilenceEvent::Kind;

// An arbitrary start for made-up times. Both watches take the time as an argument, so these tests
// cover minutes without waiting.
MonoTime t0 = MonoTime{} + 1000s;

TEST(SilenceWatch, WarnsOnceAfterTwentySecondsOfZerosAndReportsSoundAgain) {
  testing::LogCapture logs;
  SilenceWatch w;
  EXPECT_FALSE(note_mic_packet(w, 0.0f, false, t0));  // inactive: nothing counts
  restart_silence_watch(w, "s1", t0);
  std::optional<SilenceEvent> warned;
  int warnings = 0;
  // Packet 200 brings the silence to 200 x 0.1 s = 20 s and raises the warning. The other 100 show
  // that it is not repeated while the silence lasts.
  for (int i = 1; i <= 300; ++i) {  // 30 s of 0.1 s packets of exact zeros
    if (auto e = note_mic_packet(w, 0.0f, false, t0 + i * 100ms)) {
      warned = e;
      ++warnings;
      EXPECT_EQ(i, 200);
    }
  }
  ASSERT_EQ(warnings, 1);
  EXPECT_EQ(warned->kind, Kind::Warned);
  EXPECT_TRUE(w.warning_raised);
  // The silence runs from the restart to the last zero packet at 30 s. The step up to this loud
  // packet is not added, hence "30 s silent" in the log and not 31.
  auto back = note_mic_packet(w, 0.5f, false, t0 + 31s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, Kind::SoundAgain);
  log_silence_warning("s1", *back);
  EXPECT_TRUE(logs.contains("session s1: mic: sound again after the silence warning (30 s silent)",
                            dead_mic_log_target));
  // Sound heard: no more counting until a restart.
  for (int i = 1; i <= 300; ++i) EXPECT_FALSE(note_mic_packet(w, 0.0f, false, t0 + 31s + i * 100ms));
}

TEST(SilenceWatch, CountingRules) {
  // Silence is the sum of the steps between packets. Two steps of 10 s reach the 20 s limit, while
  // ten of 15 s add nothing, so waking from sleep does not raise a warning.
  struct Case {
    const char* name;
    float peak;
    bool muted;
    std::chrono::nanoseconds step;
    int steps;
    bool warns;
  } cases[] = {
      {"peak of exactly 1e-6 is silence", 1e-6f, false, 1s, 21, true},
      {"a sample just above 1e-6 is sound", 2e-6f, false, 1s, 40, false},
      {"muted: no silence is counted", 0.0f, true, 1s, 40, false},
      {"steps of exactly 10 s count", 0.0f, false, 10s, 2, true},
      {"steps over 10 s (sleep) count nothing", 0.0f, false, 15s, 10, false},
  };
  for (const auto& c : cases) {
    SilenceWatch w;
    restart_silence_watch(w, "s", t0);
    bool warned = false;
    // Unlike ||, the |= still calls note_mic_packet after a warning, so every packet of the case
    // is fed.
    for (int i = 1; i <= c.steps; ++i) warned |= note_mic_packet(w, c.peak, c.muted, t0 + i * c.step).has_value();
    EXPECT_EQ(warned, c.warns) << c.name;
  }
}

TEST(SilenceWatch, RestartAndStopWithdrawTheWarningButKeepTheNotification) {
  testing::LogCapture logs;
  SilenceWatch w;
  restart_silence_watch(w, "s2", t0);
  // The timer counts silence without a packet: 10 s, then another 10 s, reach the limit.
  EXPECT_TRUE(silence_timer_update(w, false, t0 + 10s) == std::nullopt);
  EXPECT_EQ(silence_timer_update(w, false, t0 + 20s)->kind, Kind::Warned);
  mark_silence_warned(w);
  // Counting begins again at 21 s, so 31 s is too early and 41 s warns. The restart lowers
  // warning_raised but keeps warning_notified, which stays set until reset_silence_watch.
  restart_silence_watch(w, "s2", t0 + 21s);
  EXPECT_TRUE(logs.contains("session s2: mic: silence warning cleared (the microphone restarted or closed)"));
  EXPECT_TRUE(w.warning_notified);
  EXPECT_FALSE(w.warning_raised);
  EXPECT_EQ(silence_timer_update(w, false, t0 + 31s), std::nullopt);
  EXPECT_EQ(silence_timer_update(w, false, t0 + 41s)->kind, Kind::Warned);  // can fire again after a reopen
  EXPECT_EQ(stop_silence_watch(w)->kind, Kind::Cleared);
  EXPECT_FALSE(w.last_seen);
  EXPECT_EQ(stop_silence_watch(w), std::nullopt);
  reset_silence_watch(w);
  EXPECT_FALSE(w.warning_notified);
}

// Moves the caller's time on by 0.1 s for each packet, so successive calls continue one timeline
// without a gap.
void feed(LevelWindows& l, int packets, float db, MonoTime& at, bool muted = true) {
  for (int i = 0; i < packets; ++i) {
    at += 100ms;
    update_level_windows(l, muted, db, 0.1, at);
  }
}

TEST(LevelWindows, SpeechWhileMutedAndItsNotices) {
  LevelWindows l;
  MonoTime at = t0;
  feed(l, 5, -30.0f, at);
  ASSERT_EQ(l.windows.size(), 1u);  // the fifth packet closes the first window
  // Five packets of 0.1 s fill a window. After 19 packets three windows are closed and the fourth
  // lacks one packet, so speech is not yet reported.
  feed(l, 14, -30.0f, at);
  EXPECT_FALSE(l.speech_heard);
  feed(l, 1, -30.0f, at);  // the 20th packet: four loud windows
  EXPECT_TRUE(l.speech_heard);
  // A refused notice leaves last_alert empty, so it does not delay the one granted next.
  EXPECT_FALSE(talking_while_muted(l, false, at));  // not allowed: nothing granted
  EXPECT_FALSE(l.last_alert);
  EXPECT_TRUE(talking_while_muted(l, true, at));
  EXPECT_FALSE(talking_while_muted(l, true, at + 30s));
  MonoTime first = at;
  // 600 packets take 60 s, so at is now exactly a minute after the first notice. A notice is
  // refused at 59 s and granted at 60 s.
  feed(l, 600, -20.0f, at);  // one more minute of talking
  EXPECT_LE(l.windows.size(), 6u);
  EXPECT_FALSE(talking_while_muted(l, true, first + 59s));
  EXPECT_FALSE(talking_while_muted(l, true, at + 1500ms));  // the last packet is over 1 s old
  EXPECT_TRUE(talking_while_muted(l, true, at));
  // Unmuting empties the record.
  update_level_windows(l, false, -20.0f, 0.1, at + 100ms);
  EXPECT_TRUE(l.windows.empty());
  EXPECT_FALSE(l.speech_heard);
  EXPECT_FALSE(l.last_alert);
}

TEST(LevelWindows, LoudThresholdAndGapsBetweenPackets) {
  // The threshold itself counts as loud: four windows at -38.0 dB are speech, at -38.1 dB they are
  // not.
  for (auto [db, loud] : {std::pair{-38.0f, true}, std::pair{-38.1f, false}}) {
    LevelWindows l;
    MonoTime at = t0;
    feed(l, 20, db, at);
    EXPECT_EQ(l.speech_heard, loud) << db;
  }
  LevelWindows l;
  // A packet of 0.5 s fills a window by itself, so two packets give two windows.
  update_level_windows(l, true, -20.0f, 0.5, t0);
  update_level_windows(l, true, -20.0f, 0.5, t0 + 1s);  // exactly 1 s keeps the windows
  EXPECT_EQ(l.windows.size(), 2u);
  // Set by hand, since two windows are too few for speech. A gap of 1.01 s empties the windows but
  // keeps this flag, whereas unmuting clears both.
  l.speech_heard = true;
  update_level_windows(l, true, -20.0f, 0.1, t0 + 2010ms);  // over 1 s empties them
  EXPECT_TRUE(l.windows.empty());
  EXPECT_TRUE(l.speech_heard);
}

}  // namespace
}  // namespace vornu

/*
 * Pins down two rules with tables of cases: which windows count as meeting windows and in what
 * order they are returned, and which speaker is given for a time span. The first takes window
 * candidates and returns the ones that pass, best first. The second sums each name's overlap with
 * the span and returns the winner's cleaned name, or nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/speaker_tags/dominant_speaker.hpp"
#include "core/speaker_tags/window_classifier.hpp"

namespace vornu::speaker_tags {
namespace {

// handle matters only in the ordering test, where it tells the returned windows apart.
WindowCandidate window(MeetingAppKind kind, std::string title, std::string cls = "", bool mic = false,
                       bool fg = false, std::uint64_t handle = 0) {
  WindowCandidate c;
  c.kind = kind;
  c.title = std::move(title);
  c.class_name = std::move(cls);
  c.microphone = mic;
  c.foreground = fg;
  c.window = handle;
  return c;
}

TEST(MeetingWindowClassifier, TitlesAndClassesPerApplication) {
  using K = MeetingAppKind;
  // The Zoom class name passes even with an empty title and is case-sensitive. Among browser
  // titles, Meet - x passes and Meeting notes does not, so starting with Meet is not enough;
  // leading spaces are ignored. An unlisted kind, 7 here, follows the browser's rules: Google Meet
  // passes and Zoom Meeting does not.
  struct Case {
    WindowCandidate w;
    bool passes;
  };
  const Case cases[] = {
      {window(K::Zoom, "", "ZPContentViewWndClass"), true},
      {window(K::Zoom, "Zoom Meeting"), true},
      {window(K::Zoom, "Zoom Workplace"), false},
      {window(K::Zoom, "Zoom Webinar"), true},
      {window(K::Zoom, "Meeting Zoom"), false},
      {window(K::Zoom, "Zoom ミーティング"), true},
      {window(K::Zoom, "Zoomミーティング"), false},
      {window(K::Zoom, "Zoom", "zpcontentviewwndclass"), false},
      {window(K::Teams, "Meeting with Ann | Microsoft Teams"), true},
      {window(K::Teams, "Call with Ann"), true},
      {window(K::Teams, "Calendar | Microsoft Teams"), false},
      {window(K::Teams, "Chat | Microsoft Teams"), false},
      {window(K::Teams, "定例会議 | Microsoft Teams"), true},
      {window(K::Browser, "Meet - abc-defg-hij - Google Chrome"), true},
      {window(K::Browser, "Meet \u2013 Weekly sync"), true},
      {window(K::Browser, "Meet \u2014 Weekly sync"), true},
      {window(K::Browser, "Google Meet"), true},
      {window(K::Browser, "Meeting notes - Google Docs"), false},
      {window(K::Browser, "meet.google.com/abc-defg-hij - Work - Microsoft Edge"), true},
      {window(K::Browser, "  Meet - x"), true},
      {window(static_cast<K>(7), "Google Meet"), true},
      {window(static_cast<K>(7), "Zoom Meeting"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_meeting_window({c.w}).size(), c.passes ? 1u : 0u) << c.w.title << " / " << c.w.class_name;
  }
  EXPECT_TRUE(classify_meeting_window({}).empty());
}

TEST(MeetingWindowClassifier, MicrophoneThenForegroundThenApplication) {
  using K = MeetingAppKind;
  auto out = classify_meeting_window({
      window(K::Browser, "Google Meet", "", false, false, 1),
      window(K::Teams, "Call with Ann", "", false, true, 2),
      window(K::Zoom, "Zoom Meeting", "", true, false, 3),
      window(K::Teams, "Meeting A", "", false, false, 4),
      window(K::Teams, "Meeting B", "", false, false, 5),
      window(K::Zoom, "Zoom Workplace", "", true, true, 6),
      window(K::Zoom, "Zoom Meeting", "", false, false, 7),
  });
  std::vector<std::uint64_t> order;
  for (const auto& w : out) order.push_back(w.window);
  // Window 6 fails on its title despite microphone and foreground. 3 has the microphone, then 2 is
  // in front; the rest go Zoom 7, Teams 4 and 5, Browser 1, and the two equal Teams windows keep
  // their input order.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 7, 4, 5, 1}));
}

std::vector<SpeakerEvent> runs(std::initializer_list<SpeakerEvent> r) { return r; }

TEST(DominantSpeaker, WorkedExamples) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double a, b;
    std::vector<SpeakerEvent> runs;
    std::optional<std::string> want;
  };
  // Runs are cut to the span first: in 10 to 12, A's 9 to 10.5 gives 0.5 and B gives 1.5, which
  // passes the half of 1. Exactly half is enough, as A's 1 + 1 of 4 shows. A run with an infinite
  // end is dropped, not cut. A blank name that wins 3 of 4 gives no speaker.
  const Case cases[] = {
      {"more than half wins", 10, 12, runs({{9, 10.5, "A"}, {10.5, 12, "B"}}), "B"},
      {"nobody covers half", 10, 14, runs({{10, 11, "A"}, {11, 12, "B"}, {12, 13, "C"}}), std::nullopt},
      {"exactly half, summed", 0, 4, runs({{0, 1, "A"}, {1, 2.5, "B"}, {3, 4, "A"}}), "A"},
      {"equal sums: earlier start", 0, 2, runs({{1, 2, "B"}, {0, 1, "A"}}), "A"},
      {"equal sums and starts: first listed", 0, 2, runs({{0, 1, "B"}, {0, 1, "A"}}), "B"},
      {"touching only", 10, 12, runs({{5, 10, "A"}}), std::nullopt},
      {"empty span", 3, 3, runs({{0, 10, "A"}}), std::nullopt},
      {"reversed span", 4, 3, runs({{0, 10, "A"}}), std::nullopt},
      {"infinite bound", 0, inf, runs({{0, 10, "A"}}), std::nullopt},
      {"nan bound", nan, 3, runs({{0, 10, "A"}}), std::nullopt},
      {"infinite run ignored", 0, 2, runs({{0, inf, "A"}}), std::nullopt},
      {"no runs", 0, 2, {}, std::nullopt},
      {"winner cleans to nothing", 0, 4, runs({{0, 3, " \t "}, {3, 4, "B"}}), std::nullopt},
      {"winner cleaned", 0, 2, runs({{0, 2, "  Ann   Lee "}}), "Ann Lee"},
  };
  for (const auto& c : cases) EXPECT_EQ(dominant_speaker(c.a, c.b, c.runs), c.want) << c.what;
}

}  // namespace
}  // namespace vornu::speaker_tags

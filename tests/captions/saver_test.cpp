// The transcript saver: the minute's PUT while lines arrive, the service's answers, and the
// closing task's final save.
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/caption_save/saver.hpp"
#include "core/captions/hub.hpp"
#include "harness.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using caption_save::TranscriptLine;
using testing::CaptionRig;
using testing::CaptionsService;
using testing::kSession;
using testing::Reply;
using namespace std::chrono_literals;

std::string sid_line(std::string_view rest) { return std::string("session ") + kSession + ": " + std::string(rest); }

// The end is half a second after the start, so a line starting at 1.25 is saved with endSec 1.75.
TranscriptLine line(std::string text, double start = 1.0, Track side = Track::Ours) {
  TranscriptLine l;
  l.text = std::move(text);
  l.start = start;
  l.end = start + 0.5;
  l.side = side;
  return l;
}

struct Saver : ::testing::Test {
  CaptionRig rig;
  testing::LogCapture logs;
  // Must stay below rig, whose hub it uses, and above saver, which refers into it. Holding the
  // entry here keeps that reference valid after a close has taken the entry out of the hub.
  std::shared_ptr<CaptionEntry> entry = caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  caption_save::TranscriptSaver& saver = *entry->saver;
  void start() { caption_save::caption_saver_start(entry->saver, rig.runtime); }
  std::size_t puts() { return rig.service.transcripts().size(); }
};

TEST_F(Saver, PutsEveryMinuteWhileLinesArrive) {
  start();
  // One second past the first tick. The steps of 60 s that follow then end a second after a tick,
  // not right on it.
  rig.run_for(61s);
  EXPECT_EQ(puts(), 0u);  // nothing to save yet
  auto a = line("hello", 1.25, Track::Theirs);
  a.language = "en";
  a.speaker = "Ann";
  caption_save::transcript_push(saver, a);
  rig.run_for(60s);
  ASSERT_EQ(puts(), 1u);
  EXPECT_EQ(rig.service.transcripts()[0].body,
            R"({"lines":[{"endSec":1.75,"language":"en","side":"theirs","speaker":"Ann","startSec":1.25,"text":"hello"}]})");
  EXPECT_TRUE(logs.contains(sid_line("captions saved (1 lines)"), "vornu_core::caption_save"));
  caption_save::transcript_push(saver, line("again", 3));
  rig.run_for(60s);
  ASSERT_EQ(puts(), 2u);
  // The new line goes out together with the one saved before, since a PUT carries the full
  // transcript.
  EXPECT_NE(rig.service.transcripts()[1].body.find("again"), std::string::npos);
  EXPECT_NE(rig.service.transcripts()[1].body.find("hello"), std::string::npos);
  rig.run_for(180s);
  EXPECT_EQ(puts(), 2u);  // saved, nothing new
  auto t = rig.transport->times();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NEAR(t[1].second - t[0].second, 60.0, 0.01);
}

TEST_F(Saver, AnswersOfTheService) {
  start();
  // The replies are used up in order, one per PUT: 500 at 60 s, 400 at 120 s, and 409 at 300 s,
  // after the new line.
  rig.service.push_transcript(Reply::json(500, "{}"));
  rig.service.push_transcript(Reply::json(400, R"({"error":"bad"})"));
  rig.service.push_transcript(Reply::json(409, "{}"));
  caption_save::transcript_push(saver, line("one"));
  rig.run_for(60s);
  EXPECT_TRUE(logs.contains(sid_line("captions save failed; trying again later")));
  // A 500 leaves the lines unsaved, so the next tick sends them again without a new push. A 400
  // counts as an answer, and the same lines are not offered again by themselves.
  rig.run_for(60s);  // retried at the next tick
  EXPECT_TRUE(logs.contains(sid_line("captions not saved (HTTP 400)")));
  rig.run_for(120s);
  EXPECT_EQ(puts(), 2u);  // refused lines go again only with a new one
  caption_save::transcript_push(saver, line("two"));
  rig.run_for(60s);
  EXPECT_EQ(puts(), 3u);
  EXPECT_TRUE(logs.contains(sid_line("captions save stopped (HTTP 409)")));
  caption_save::transcript_push(saver, line("three"));
  rig.run_for(180s);
  EXPECT_EQ(puts(), 3u);
  {
    std::lock_guard lk(saver.mu);
    // The 409 closes the saver and empties it. "three", pushed afterwards, was dropped and not
    // kept for later.
    EXPECT_TRUE(saver.lines.empty());
    EXPECT_TRUE(saver.closed);
  }
  // The closing task's final save then sends nothing.
  captions_close(rig.hub, kSession);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains(sid_line("captions closed")); }, 60s));
  EXPECT_EQ(puts(), 3u);
}

TEST_F(Saver, KeepsAtMost5000LinesOf2000Characters) {
  // Pushed first so that it is the line to go: 5001 pushes against room for 5000 drop the oldest,
  // and "l0" becomes the front. The counter pushed keeps the full 5001, so it is not the size of
  // the list.
  caption_save::transcript_push(saver, line(std::string(2500, 'x')));
  for (int i = 0; i < 5000; ++i) caption_save::transcript_push(saver, line("l" + std::to_string(i)));
  std::lock_guard lk(saver.mu);
  EXPECT_EQ(saver.lines.size(), 5000u);
  EXPECT_EQ(saver.lines.front().text, "l0");
  EXPECT_EQ(saver.pushed, 5001u);
}

TEST_F(Saver, LongLineIsCutByCharacters) {
  std::string long_text;
  // This letter takes two bytes in UTF-8, 5000 bytes in all. A cut at 2000 bytes would leave 1000
  // characters, so the expected 2000 shows that characters are counted.
  for (int i = 0; i < 2500; ++i) long_text += "é";
  caption_save::transcript_push(saver, line(long_text));
  std::lock_guard lk(saver.mu);
  EXPECT_EQ(text::utf8_length(saver.lines[0].text), 2000u);
}

TEST_F(Saver, CloseIsLoggedOnceAndStopsEverything) {
  start();
  caption_save::transcript_push(saver, line("x"));
  caption_save::caption_saver_close(saver, "discarded");
  caption_save::caption_saver_close(saver, "discarded");
  EXPECT_EQ(logs.count("captions save closed (discarded)"), 1u);
  caption_save::transcript_push(saver, line("y"));
  // Three ticks pass without a PUT: closing also gives up "x", which was pushed before it and not
  // yet saved.
  rig.run_for(200s);
  EXPECT_EQ(puts(), 0u);
}

TEST_F(Saver, FinishCancelsASleepingTaskButLetsASaveEnd) {
  start();
  // Lets the task reach its sleep first, so that finish meets a sleeping task. No sleeper
  // afterwards means that the task did not wait out its minute.
  rig.settle();
  caption_save::caption_saver_finish(saver);
  ASSERT_TRUE(eventually([&] { return rig.timer->sleepers() == 0; }));

  CaptionRig rig2;
  testing::LogCapture logs2;
  auto e2 = caption_entry_get_or_create(*rig2.hub, kSession, all_tracks, {});
  caption_save::caption_saver_start(e2->saver, rig2.runtime);
  Reply slow = Reply::json(200, "{}");
  // The PUT goes out at 60 s and is answered at 90 s, so at 61 s the save is halfway.
  slow.delay = 30s;
  rig2.service.push_transcript(slow);
  caption_save::transcript_push(*e2->saver, line("x"));
  rig2.run_for(61s);  // the save is in flight
  ASSERT_EQ(rig2.service.transcripts().size(), 1u);
  // Runs as a task because the test thread has to go on moving the clock; blocking on it here
  // would keep the answer from ever arriving.
  auto done = rig2.runtime.spawn("finish", caption_save::caption_saver_finish_and_wait(*e2->saver));
  rig2.run_until([&] { return done.finished(); }, 60s);
  ASSERT_TRUE(done.wait_blocking(2s));
  EXPECT_TRUE(logs2.contains(sid_line("captions saved (1 lines)")));
}

TEST_F(Saver, ClosingMakesTheFinalSaveWithEveryKeptLine) {
  start();
  caption_save::transcript_push(saver, line("first"));
  rig.run_for(60s);
  caption_save::transcript_push(saver, line("second"));
  auto closed = captions_close(rig.hub, kSession);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains(sid_line("captions closed")); }, 60s));
  auto t = rig.service.transcripts();
  // One PUT from the minute's tick and one from the closing, which does not wait for the next
  // tick.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(t[1].body.find("first"), std::string::npos);
  EXPECT_NE(t[1].body.find("second"), std::string::npos);
  EXPECT_TRUE(logs.contains(sid_line("captions saved (2 lines)")));
}

TEST_F(Saver, FinalSaveTriesTwiceWithinItsLimits) {
  struct Case {
    std::vector<Reply> replies;
    std::size_t puts;
    bool gave_up;
    std::string line;
  };
  Reply hang = Reply::json(200, "{}");
  // Longer than the 8 s that one try is given, so the first try ends without an answer.
  hang.delay = 20s;
  // A 500 is tried once more and then given up, a try without an answer is repeated after its cut,
  // and a 400 is final at the first try.
  std::vector<Case> cases = {
      {{Reply::json(500, "{}"), Reply::json(500, "{}")}, 2, true, "captions save failed; trying again later"},
      {{hang, Reply::json(200, "{}")}, 2, false, "captions saved (1 lines)"},
      {{Reply::json(400, "{}")}, 1, false, "captions not saved (HTTP 400)"},
  };
  for (auto& c : cases) {
    // A new rig per case, so that replies, PUT counts and times start from nothing. The saver is
    // not started, so the PUTs counted below come from the closing alone.
    CaptionRig r;
    testing::LogCapture l;
    auto e = caption_entry_get_or_create(*r.hub, kSession, all_tracks, {});
    for (auto& rep : c.replies) r.service.push_transcript(rep);
    caption_save::transcript_push(*e->saver, line("x"));
    captions_close(r.hub, kSession);
    ASSERT_TRUE(r.run_until([&] { return l.contains(sid_line("captions closed")); }, 120s)) << c.line;
    EXPECT_EQ(r.service.transcripts().size(), c.puts) << c.line;
    EXPECT_EQ(l.contains(sid_line("captions final save gave up (1 lines)")), c.gave_up) << c.line;
    EXPECT_TRUE(l.contains(sid_line(c.line))) << c.line;
    // The case answered with 400 has a single PUT and so no gap to measure.
    if (c.puts == 2) {
      auto t = r.transport->times();
      ASSERT_EQ(t.size(), 2u);
      // 500: 2 s apart; no answer: cut at 8 s, then 2 s.
      double gap = t[1].second - t[0].second;
      EXPECT_NEAR(gap, c.gave_up ? 2.0 : 10.0, 0.01) << c.line;
    }
  }
}

}  // namespace
}  // namespace vornu::captions

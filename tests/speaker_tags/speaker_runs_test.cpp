/*
 * Checks how timed sightings of a speaker's name turn into runs with a start, an end and a name.
 * Samples go into a builder that holds one open run and a list of closed ones; a change of name or
 * a long enough silence moves the open run to the list. Publishing copies the builder's state to
 * the shared object that snapshots read, and the final flush closes the open run at the stop time
 * before publishing again. Samples must arrive in time order, since earlier ones are dropped.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/text.hpp"
#include "core/speaker_tags/speaker_runs.hpp"
#include "core/speaker_tags/text_rules.hpp"

namespace vornu::speaker_tags {
namespace {

using Runs = std::vector<SpeakerEvent>;

TEST(SpeakerRuns, SamplesBecomeRuns) {
  {
    auto b = SpeakerRunBuilder::with_lag(0);
    for (double t : {10.0, 10.5, 11.0}) record_sample(b, t, "Ann");
    record_sample(b, 11.5, "Bob");
    EXPECT_EQ(b.runs, (Runs{{10.0, 11.5, "Ann"}}));
    ASSERT_TRUE(b.open);
    EXPECT_EQ(b.open->name, "Bob");
    EXPECT_EQ(b.open->start, 11.5);
  }
  {
    auto b = SpeakerRunBuilder::with_lag(0);
    record_sample(b, 10.0, "Ann");
    record_sample(b, 10.5, "Ann");
    record_sample(b, 11.0, std::nullopt);
    // A blank name counts as no name. At 11.5 the last sighting is 1.0 s old and the run stays
    // open; at 12.0 it is 1.5 s old and the run closes. Its end is the last sighting plus 0.5 s,
    // 11.0, not the time of closing.
    record_sample(b, 11.5, "  ");
    EXPECT_TRUE(b.runs.empty());
    record_sample(b, 12.0, std::nullopt);
    EXPECT_EQ(b.runs, (Runs{{10.0, 11.0, "Ann"}}));
    EXPECT_FALSE(b.open);
    EXPECT_EQ(b.named, 2u);
    EXPECT_EQ(b.samples, 5u);
  }
  {
    // One sighting gives 0.5 s: dropped and counted; two give 1.0 s: kept.
    auto b = SpeakerRunBuilder::with_lag(0);
    record_sample(b, 1.0, "Ann");
    record_sample(b, 5.0, "Bob");
    record_sample(b, 5.5, "Bob");
    record_sample(b, 9.0, std::nullopt);
    EXPECT_EQ(b.runs, (Runs{{5.0, 6.0, "Bob"}}));
    EXPECT_EQ(b.dropped_short, 1u);
  }
  {
    // The lag moves samples back; early, backward and non-finite samples are ignored.
    auto b = SpeakerRunBuilder::with_lag(2.0);
    // With a lag of 2.0 this sample falls at -0.5, before the session began, so it is not even
    // counted. The one at 3.0 lands on 1.0.
    record_sample(b, 1.5, "Ann");
    EXPECT_EQ(b.samples, 0u);
    record_sample(b, 3.0, "Ann");
    ASSERT_TRUE(b.open);
    EXPECT_EQ(b.open->start, 1.0);
    record_sample(b, 2.5, "Bob");
    record_sample(b, NAN, "Bob");
    record_sample(b, INFINITY, "Bob");
    EXPECT_EQ(b.samples, 1u);
    // The lag is held between 0 and 5 seconds, and a NaN becomes 0.
    EXPECT_EQ(SpeakerRunBuilder::with_lag(9).lag, 5.0);
    EXPECT_EQ(SpeakerRunBuilder::with_lag(-1).lag, 0.0);
    EXPECT_EQ(SpeakerRunBuilder::with_lag(NAN).lag, 0.0);
  }
  {
    // Ends are rounded to hundredths, halves away from zero.
    auto b = SpeakerRunBuilder::with_lag(0);
    record_sample(b, 0.125, "Ann");
    record_sample(b, 0.875, "Ann");
    // Bob appears before Ann's extra half second is over, so her run ends at 0.9 and not at 1.375.
    record_sample(b, 0.9, "Bob");
    EXPECT_EQ(b.runs, (Runs{{0.13, 0.9, "Ann"}}));
  }
  {
    // The list is final at 5000 runs: further samples change nothing.
    auto b = SpeakerRunBuilder::with_lag(0);
    for (int i = 0; i < 5000; ++i) b.runs.push_back({double(i), double(i) + 1, "x"});
    record_sample(b, 6000, "Ann");
    EXPECT_EQ(b.samples, 0u);
    EXPECT_FALSE(b.open);
  }
}

TEST(SpeakerRuns, PublishFlushAndStatsLine) {
  SpeakerReaderShared shared;
  auto b = SpeakerRunBuilder::with_lag(0);
  ReaderCounters counters;
  counters.ticks = 4;
  record_sample(b, 10.0, "Ann");
  record_sample(b, 10.5, "Ann");
  publish_reader_state(shared, b, counters);
  // The current speaker is published provisionally closed; the builder keeps the run open.
  EXPECT_EQ(session_state_snapshot(shared), (Runs{{10.0, 11.0, "Ann"}}));
  EXPECT_TRUE(b.open);
  // The run count covers closed runs, so the provisional one is visible in the list but not
  // counted.
  EXPECT_EQ(speaker_reader_snapshot(shared).runs, 0u);

  // The stop time 0.2 s after the last sighting ends the run.
  const auto final_runs = flush_speaker_runs(shared, b, counters, 10.7);
  EXPECT_EQ(final_runs, (Runs{{10.0, 10.7, "Ann"}}));
  EXPECT_EQ(session_state_snapshot(shared), final_runs);
  EXPECT_EQ(speaker_reader_snapshot(shared).runs, 1u);

  SpeakerTagsStats none;
  // With no reads the average is printed as 0.0 instead of dividing by zero.
  EXPECT_EQ(speaker_stats_line(none),
            "ticks=0 read=0 named=0 runs=0 droppedShort=0 overBudget=0 truncated=0 rested=0 focused=0 avg=0.0ms apps=");
  SpeakerTagsStats some;
  some.counters.read = 4;
  some.counters.read_ms = 10.0;
  some.counters.apps = {"zoom", "teams"};
  some.named = 3;
  EXPECT_EQ(speaker_stats_line(some),
            "ticks=0 read=4 named=3 runs=0 droppedShort=0 overBudget=0 truncated=0 rested=0 focused=0 avg=2.5ms "
            "apps=teams,zoom");
}

TEST(SpeakerRuns, NamesAreCleanedToEightyUnits) {
  EXPECT_EQ(clean_speaker_name("  Ann\u00a0 Lee "), "Ann Lee");
  EXPECT_EQ(text::utf8_to_utf16(clean_speaker_name(std::string(100, 'a'))).size(), 80u);
  std::string emoji;
  for (int i = 0; i < 50; ++i) emoji += "\U0001F600";
  // Each emoji takes two UTF-16 units, so 40 of them fill the 80 units and no surrogate pair is
  // split.
  EXPECT_EQ(text::utf8_length(clean_speaker_name(emoji)), 40u);
  auto b = SpeakerRunBuilder::with_lag(0);
  record_sample(b, 1.0, "  Ann\u00a0 Lee ");
  EXPECT_EQ(b.open->name, "Ann Lee");
}

}  // namespace
}  // namespace vornu::speaker_tags

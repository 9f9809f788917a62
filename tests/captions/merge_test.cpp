// Committed vendor text into caption lines: repeats after a reconnection, times, speakers.
#include <gtest/gtest.h>

#include "core/captions/hub.hpp"
#include "core/base/text.hpp"
#include "core/captions/merge.hpp"
#include "core/captions/vendor_protocol.hpp"
#include "harness.hpp"

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::kSession;

// Feeds committed vendor text straight into merge_caption_text and checks the caption lines that
// come out. The side context carries state from one call to the next: tail is the end of what was
// already said, and overlap is the stretch of stream time in which words are compared with it.
// What is left gets its times through the TimeMap and its speaker from the entry's lookup, then
// goes to the history and the saver. The lookup here answers a padded name before 100 seconds and
// a blank one after, so that trimming and leaving out can both be seen.
struct Merge : ::testing::Test {
  CaptionRig rig;
  std::shared_ptr<CaptionEntry> entry = caption_entry_get_or_create(
      *rig.hub, kSession, all_tracks, [](double s, double) -> std::optional<std::string> {
        return s < 100 ? std::optional<std::string>("  Ann ") : std::optional<std::string>("  ");
      });
  CaptionSideContext ctx{rig.hub, entry, rt::WatchReceiver<bool>{}, rt::WatchReceiver<std::uint64_t>{}, 10,
                         Track::Theirs};
  std::vector<CaptionEvent> committed() {
    std::vector<CaptionEvent> out;
    for (auto& e : captions_since(*rig.hub, 0))
      if (e.kind == CaptionEvent::Kind::Committed) out.push_back(e);
    return out;
  }
  static std::vector<CaptionWord> words(std::initializer_list<std::tuple<const char*, double, double>> w) {
    std::vector<CaptionWord> out;
    for (auto& [t, s, e] : w) out.push_back({t, s, e});
    return out;
  }
};

TEST_F(Merge, RepeatedWordsAfterAReconnectAreDropped) {
  ctx.tail = "well, see you tomorrow";
  ctx.overlap = 3.0;
  // Stream time 0.0 lies at 50.0 in the recording, so "then", spoken at 1.3, lands at 51.3.
  TimeMap map{{{0.0, 50.0}}, 4.0};
  merge_caption_text(ctx, kAssemblyAi, {"you tomorrow then", words({{"you", 0.5, 0.7}, {"tomorrow", 0.8, 1.2}, {"then", 1.3, 1.5}}), "en"}, map);
  auto c = committed();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "then");
  EXPECT_DOUBLE_EQ(c[0].start_sec, 51.3);  // through the time map
  EXPECT_DOUBLE_EQ(c[0].end_sec, 51.5);
  EXPECT_EQ(c[0].speaker, "Ann");
  EXPECT_EQ(c[0].language, "en");
  // The tail is kept without white space, which is why the two words run together.
  EXPECT_TRUE(ctx.tail.ends_with("tomorrowthen"));

  // Whole repeat: dropped with the info line, nothing published or kept.
  testing::LogCapture logs;
  ctx.tail = "see you tomorrow";
  // The text is empty, so the line would be made from the words alone, and the only word repeats
  // the tail.
  merge_caption_text(ctx, kAssemblyAi, {"", words({{"tomorrow", 0.1, 0.4}}), {}}, map);
  EXPECT_TRUE(logs.contains(std::string("session ") + kSession +
                            ": captions theirs: committed text dropped as a duplicate of the tail"));
  EXPECT_EQ(committed().size(), 1u);
  EXPECT_EQ(ctx.tail, "see you tomorrow");

  // Letter case matters; white space does not.
  merge_caption_text(ctx, kAssemblyAi, {"", words({{"Tomorrow", 0.1, 0.4}, {"morning", 0.5, 0.9}}), {}}, map);
  EXPECT_EQ(committed().back().text, "Tomorrow morning");
  ctx.tail = "see you tomorrow";
  // "tomor row" equals the tail's "tomorrow" once white space is removed, so it is dropped as a
  // repeat.
  merge_caption_text(ctx, kAssemblyAi, {"", words({{"tomor row", 0.1, 0.4}, {"morning", 0.5, 0.9}}), {}}, map);
  EXPECT_EQ(committed().back().text, "morning");

  // At or past the overlap nothing is compared.
  ctx.tail = "see you tomorrow";
  // The word starts at 3.0, exactly the overlap, and the comparison takes only words that start
  // before it.
  merge_caption_text(ctx, kAssemblyAi, {"", words({{"tomorrow", 3.0, 3.4}}), {}}, map);
  EXPECT_EQ(committed().back().text, "tomorrow");
}

TEST_F(Merge, TextWithoutWordsLosesItsRepeatedBeginning) {
  ctx.tail = "hello world";
  ctx.overlap = 2.0;
  // With no words the repeat is cut from the text itself, character by character, so the comma
  // stays. The times come from the stream clock: the end is 0.5 and the start 0.1 earlier.
  merge_caption_text(ctx, kElevenLabs, {"world, hi", {}, {}}, TimeMap{{}, 0.5});
  auto c = committed();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, ", hi");
  EXPECT_DOUBLE_EQ(c[0].start_sec, 0.4);
  EXPECT_DOUBLE_EQ(c[0].end_sec, 0.5);
}

TEST_F(Merge, FirstSocketNeverComparesAndWordsMakeTheText) {
  ctx.tail = "hi there";
  // With an overlap of zero no word starts early enough to be compared.
  ctx.overlap = 0.0;
  // The blank text is replaced by the joined words. This vendor sends spaces as words of their
  // own, and they must not double the gap between "Hi" and "there".
  merge_caption_text(ctx, kElevenLabs, {" ", words({{" ", 0, 0}, {"Hi", 0.1, 0.2}, {" ", 0.2, 0.3}, {"there", 0.3, 0.5}}), {}}, TimeMap{});
  ASSERT_EQ(committed().size(), 1u);
  EXPECT_EQ(committed()[0].text, "Hi there");
  // A clock of 0.05 without words: start 0, end 0.05.
  merge_caption_text(ctx, kElevenLabs, {"ok", {}, {}}, TimeMap{{}, 0.05});
  EXPECT_DOUBLE_EQ(committed().back().start_sec, 0.0);
  EXPECT_DOUBLE_EQ(committed().back().end_sec, 0.05);
  // Nothing to say: nothing at all.
  merge_caption_text(ctx, kAssemblyAi, {"  ", words({{" ", 0, 0}}), {}}, TimeMap{});
  EXPECT_EQ(committed().size(), 2u);
}

// Words a vendor sends without a text are joined into one no longer than a vendor's text may be.
TEST_F(Merge, JoinedWordsAreCutLikeAVendorsText) {
  std::vector<CaptionWord> many;
  // Each word takes 7 bytes because of the two-byte ö; with the spaces between them the join comes
  // to 79999 bytes. A cut that splits an ö would fail the UTF-8 check below.
  for (int i = 0; i < 10'000; ++i) many.push_back({"wörter", i * 0.1, i * 0.1 + 0.05});
  merge_caption_text(ctx, kAssemblyAi, {"", many, {}}, TimeMap{});
  auto c = committed();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_LE(c[0].text.size(), kMaxCaptionTextBytes);
  EXPECT_GT(c[0].text.size(), kMaxCaptionTextBytes - 8);
  EXPECT_TRUE(text::utf8_valid(c[0].text));
  EXPECT_TRUE(c[0].text.starts_with("wörter wörter"));
}

TEST_F(Merge, TimesGoThroughTheLastPairAtOrBeforeThem) {
  TimeMap map{{{0.0, 10.0}, {2.0, 15.0}, {4.0, 30.0}}, 6.0};
  EXPECT_DOUBLE_EQ(map_stream_time(map, 1.0), 11.0);
  EXPECT_DOUBLE_EQ(map_stream_time(map, 2.0), 15.0);
  // A time a hair before a pair counts as being at it, so rounding does not send it through the
  // earlier pair, which would give about 12.
  EXPECT_NEAR(map_stream_time(map, 1.9999999), 15.0, 1e-6);
  EXPECT_DOUBLE_EQ(map_stream_time(map, 5.0), 31.0);
  TimeMap later{{{2.0, 15.0}}, 6.0};
  EXPECT_DOUBLE_EQ(map_stream_time(later, 1.0), 14.0);  // before the first pair: the first pair
  // The start maps to 15.5 and the end to 15.0, so the end is raised to the start.
  merge_caption_text(ctx, kAssemblyAi, {"x", words({{"x", 2.5, 2.0}}), {}}, map);
  auto c = committed().back();
  EXPECT_DOUBLE_EQ(c.start_sec, 15.5);
  EXPECT_DOUBLE_EQ(c.end_sec, 15.5);  // end never before start
}

TEST_F(Merge, LinesReachTheSaverAndOursHasNoSpeaker) {
  CaptionSideContext ours{rig.hub, entry, rt::WatchReceiver<bool>{}, rt::WatchReceiver<std::uint64_t>{}, 10, Track::Ours};
  publish_partial(rig.hub, entry, Track::Ours, "pending");
  // The first partial goes out at once and this one waits for the throttle; the commit that
  // follows has to drop it.
  publish_partial(rig.hub, entry, Track::Ours, "pending two");
  merge_caption_text(ours, kAssemblyAi, {"hello", words({{"hello", 1.0, 1.234}}), " ja "}, TimeMap{});
  // The lookup would answer for second 1.0, but it is not used for our own side.
  EXPECT_FALSE(committed().back().speaker);
  EXPECT_EQ(committed().back().language, " ja ");
  {
    std::lock_guard lk(entry->saver->mu);
    ASSERT_EQ(entry->saver->lines.size(), 1u);
    // The saver keeps the language trimmed and the times rounded to hundredths, while the
    // published event keeps the vendor's " ja " as it came.
    EXPECT_EQ(entry->saver->lines[0].language, "ja");
    EXPECT_DOUBLE_EQ(entry->saver->lines[0].end, 1.23);
  }
  {
    std::lock_guard lk(entry->partial_mu);
    EXPECT_FALSE(entry->partials[Track::Ours].text);
  }
  // A speaker lookup that answers blank leaves the speaker out.
  merge_caption_text(ctx, kAssemblyAi, {"late", words({{"late", 200, 201}}), {}}, TimeMap{});
  EXPECT_FALSE(committed().back().speaker);
}

}  // namespace
}  // namespace vornu::captions

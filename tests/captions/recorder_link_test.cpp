// The recorder's side of the hub: entry, writer-thread sink, open and close of a recording.
#include <gtest/gtest.h>

#include "core/captions/recorder_link.hpp"
#include "harness.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::kSession;
using namespace std::chrono_literals;

// Uses RecorderCaptions through the RecordingCaptions interface, in the recorder's order: entry,
// sink for the writer thread, open, close. The entry has to come first, since without it both the
// sink and the close come back empty. Closing returns a one-shot receiver at once, while the
// closing itself goes on in a task that needs the rig's clock to move.
TEST(RecorderCaptions, StartFeedsTheSocketAndStopReportsClosed) {
  CaptionRig rig;
  testing::LogCapture logs;
  auto link = std::make_shared<RecorderCaptions>(rig.hub);
  std::shared_ptr<::vornu::RecordingCaptions> as_recorder_sees_it = link;
  EXPECT_FALSE(as_recorder_sees_it->caption_audio_sink(kSession, Track::Ours));  // no entry yet
  EXPECT_FALSE(as_recorder_sees_it->captions_close(kSession));
  Track tracks[] = {Track::Ours, Track::Theirs};
  as_recorder_sees_it->caption_entry_get_or_create(kSession, tracks, {});
  auto sink = as_recorder_sees_it->caption_audio_sink(kSession, Track::Theirs);
  ASSERT_TRUE(sink);
  as_recorder_sees_it->captions_open(kSession);
  ASSERT_TRUE(rig.run_until([&] { return logs.count("captions theirs: Mock") == 1; }, 1s));
  std::vector<std::int16_t> frame(1600, 3);
  sink(frame, 0.0, false);
  auto closed = as_recorder_sees_it->captions_close(kSession);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains("captions closed"); }, 30s));
  // The log line alone does not show that the receiver has been served, so the test waits for the
  // sender to go before it takes the value.
  ASSERT_TRUE(eventually([&] { return closed->sender_gone(); }));
  EXPECT_TRUE(closed->try_receive().has_value());
  sink(frame, 0.1, false);  // after the stop: dropped, nothing breaks
}

TEST(RecorderCaptions, DiscardRemovesTheEntry) {
  CaptionRig rig;
  testing::LogCapture logs;
  RecorderCaptions link(rig.hub);
  Track tracks[] = {Track::Ours};
  link.caption_entry_get_or_create(kSession, tracks, {});
  link.captions_discard(kSession);
  // The line may be written after captions_discard has returned, hence the wait. With the entry
  // gone, asking for a sink gives an empty one again.
  ASSERT_TRUE(eventually([&] { return logs.contains("captions discarded"); }));
  EXPECT_FALSE(link.caption_audio_sink(kSession, Track::Ours));
}

}  // namespace
}  // namespace vornu::captions

// The writer thread's side of captions: 0.1-second frames into a bounded queue.
#include <gtest/gtest.h>

#include <atomic>
#include <type_traits>

#include "core/captions/hub.hpp"
#include "harness.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::kSession;

// The flags the writer thread reads without a lock.
static_assert(std::is_same_v<decltype(CaptionEntry::active), std::atomic<bool>>);
static_assert(std::is_same_v<decltype(CaptionEntry::closed), std::atomic<bool>>);
static_assert(std::is_same_v<decltype(CaptionFrameQueue::closed), std::atomic<bool>>);

std::vector<std::int16_t> samples(std::size_t n, std::int16_t v = 100) { return std::vector<std::int16_t>(n, v); }

// The test thread plays the writer by calling feed directly, and drain plays the consumer. Members
// are made in order: the entry needs the rig's hub, and q refers into the entry, which the shared
// pointer keeps alive even after its removal from the hub.
struct Feed : ::testing::Test {
  CaptionRig rig;
  std::shared_ptr<CaptionEntry> entry = caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  CaptionFrameQueue& q = entry->queue(Track::Ours);
  CaptionAudioFeed feed{entry, Track::Ours};
  std::vector<CaptionFrame> drain() {
    std::lock_guard lk(q.mu);
    std::vector<CaptionFrame> out;
    while (!q.frames.empty()) out.push_back(q.frames.take_front());
    return out;
  }
};

TEST_F(Feed, CutsBatchesIntoFramesWithTheirStartAndFillerFlag) {
  entry->active = true;
  auto a = samples(4000);
  // 4000 samples make two frames of 1600 and leave 800 in the buffer.
  feed(a, 2.0, false);
  auto f = drain();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_DOUBLE_EQ(f[0].start, 2.0);
  EXPECT_DOUBLE_EQ(f[1].start, 2.1);
  EXPECT_EQ(f[0].samples.size(), frame_samples);
  auto b = samples(800);
  feed(b, 2.25, false);
  f = drain();
  ASSERT_EQ(f.size(), 1u);
  // The frame starts where its first buffered sample did, 2.0 + 3200 / 16000 = 2.2, and not at the
  // 2.25 of the batch that completed it.
  EXPECT_DOUBLE_EQ(f[0].start, 2.2);

  auto gap = samples(800, 0);
  feed(gap, 3.0, true);
  feed(b, 3.05, false);
  feed(gap, 3.1, true);
  feed(gap, 3.15, true);
  f = drain();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_FALSE(f[0].filler);  // one filler batch and one captured batch
  EXPECT_TRUE(f[1].filler);
}

TEST_F(Feed, AFullQueueDropsItsOldestFrame) {
  entry->active = true;
  auto one = samples(frame_samples);
  // One frame more than the queue holds: the frame at 0.0 goes, so the front is the one at 0.1.
  for (int i = 0; i < 51; ++i) feed(one, i * 0.1, false);
  auto f = drain();
  ASSERT_EQ(f.size(), 50u);
  EXPECT_EQ(q.dropped.load(), 1u);
  EXPECT_NEAR(f.front().start, 0.1, 1e-9);
}

TEST_F(Feed, NothingIsQueuedWhileOffOrAfterRemoval) {
  auto half = samples(800);
  feed(half, 0.0, false);  // not active: dropped, buffer stays empty
  entry->active = true;
  feed(half, 5.0, false);
  feed(half, 5.05, false);
  auto f = drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_DOUBLE_EQ(f[0].start, 5.0);

  // Leaves half a frame buffered, so that the batch after the removal would complete one if the
  // feed still took it.
  feed(half, 6.0, false);
  ASSERT_TRUE(caption_entry_remove(*rig.hub, kSession));
  feed(half, 6.05, false);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(q.closed.load());
}

TEST_F(Feed, TheConsumerWakesForAFrameAndEndsWhenClosed) {
  entry->active = true;
  auto got = std::make_shared<std::vector<double>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes the shared pointers by value, because a coroutine keeps
  // its parameters but not the lambda's captures. The queue is only a reference and has to outlive
  // the task.
  auto consume = [](CaptionFrameQueue& q, std::shared_ptr<std::vector<double>> got,
                    std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
    while (auto f = co_await caption_frame_next(q)) got->push_back(f->start);
    *done = true;
  };
  rig.runtime.spawn("consumer", consume(q, got, done));
  auto one = samples(frame_samples);
  feed(one, 1.0, false);
  ASSERT_TRUE(eventually([&] { return !done->load() && rig.runtime.live_tasks() > 0; }));
  caption_frame_queue_close(q);
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  // Reading got without a lock is fine here because done, an atomic, is set after the last
  // push_back.
  EXPECT_EQ(*got, std::vector<double>{1.0});
}

}  // namespace
}  // namespace vornu::captions

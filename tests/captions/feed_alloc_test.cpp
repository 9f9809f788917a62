// The writer thread's path into captions allocates nothing per packet: frames are cut into
// storage that the queue made at the start and that comes back when a frame is dropped,
// taken or overwritten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/captions/hub.hpp"
#include "core/captions/recorder_link.hpp"
#include "core/recorder/writer.hpp"
#include "harness.hpp"
#include "support/temp_dir.hpp"

namespace {
// Per thread, so that the runtime's threads do not count.
thread_local std::uint64_t allocations = 0;
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::kSession;
using namespace std::chrono_literals;

TEST(CaptionFeedAllocation, WriterPacketsWithCaptionsOnAllocateNothing) {
  CaptionRig rig;
  RecorderCaptions link(rig.hub);
  Track ours[] = {Track::Ours};
  auto entry = caption_entry_get_or_create(*rig.hub, kSession, ours, {});
  entry->active = true;  // on, without a socket task: this thread takes the frames itself
  CaptionFrameQueue& q = entry->queue(Track::Ours);

  testing::TempDir tmp;
  const MonoTime start = MonoTime{} + 10s;
  auto cw = ChunkWriter::create(tmp.path, Track::Ours, 30.0, {}, link.caption_audio_sink(kSession, Track::Ours));
  ASSERT_TRUE(cw);
  TrackWriter writer(std::move(*cw), start, make_level_cell(), kSession, Track::Ours, {});
  auto pool = SamplePool::create();
  std::vector<CaptionFrame> held;
  held.reserve(2);  // with a full queue and the frame being filled, all the storage there is
  auto one_packet = [&](int k) {
    SampleBuffer buf = pool->take(960);
    for (std::size_t i = 0; i < buf.size(); ++i) buf.data()[i] = 0.3f * static_cast<float>((i * 7 + k) % 19) / 19.0f;
    writer.on_packet(WriterPacket{std::move(buf), 48000, 2, start + std::chrono::milliseconds(10 * (k + 1))});
  };
  // The consumer's ways of giving frames back: holding a few and dropping them, leaving the
  // queue to overflow, a switch-on's clearing.
  auto consume = [&](int k) {
    std::lock_guard lk(q.mu);
    if (k % 1000 < 300) {
      while (!q.frames.empty() && held.size() < held.capacity()) held.push_back(q.frames.take_front());
      if (held.size() == held.capacity()) held.clear();
    } else if (k % 1000 == 999) {
      q.frames.clear();
    }
  };
  for (int k = 0; k < 100; ++k) one_packet(k);  // the resampler and the chunk buffer are made
  const std::uint64_t before = allocations;
  for (int k = 100; k < 2100; ++k) {
    one_packet(k);
    consume(k);
  }
  const std::uint64_t steady = allocations - before;
  // Switched off and on again: still nothing new.
  entry->active = false;
  for (int k = 2100; k < 2200; ++k) one_packet(k);
  entry->active = true;
  for (int k = 2200; k < 2400; ++k) one_packet(k);
  const std::uint64_t after_switching = allocations - before;  // read before any check allocates
  EXPECT_EQ(steady, 0u);
  EXPECT_EQ(after_switching, 0u);
  EXPECT_FALSE(writer.failed());
  EXPECT_GT(q.dropped.load(), 0u);  // the overflow did happen
  held.clear();
  {
    std::lock_guard lk(q.mu);
    q.frames.clear();
  }
  EXPECT_EQ(q.pool->spare(), q.limit + 2);  // every frame's storage is back, but the one being filled
}

}  // namespace
}  // namespace vornu::captions

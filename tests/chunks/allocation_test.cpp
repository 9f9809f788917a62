// The writer's steady path, from the channel to the chunk buffer, allocates nothing per packet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "chunks/flac_check.hpp"
#include "core/recorder/writer.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vornu {
namespace {

using namespace std::chrono_literals;

// Both ways packets reach the writer: one message each in a pooled buffer, and batches the
// capture writes into in place.
TEST(Allocation, SteadyPacketsThroughChannelAndWriterAllocateNothing) {
  for (bool batched : {false, true})
    for (std::uint32_t rate : {48000u, 44100u}) {
      SCOPED_TRACE(::testing::Message() << rate << (batched ? " batched" : " one by one"));
      testing::TempDir tmp;
      const MonoTime start = MonoTime{} + 10s;
      std::uint64_t captions = 0;
      auto cw = ChunkWriter::create(tmp.path, Track::Ours, 30.0, {},
                                    [&](std::span<const std::int16_t> s, double, bool) { captions += s.size(); });
      ASSERT_TRUE(cw);
      TrackWriter writer(std::move(*cw), start, make_level_cell(), "S", Track::Ours, {});
      auto [tx, rx] = WriterChannel::make();
      WriterBatcher batcher(tx);
      auto pool = SamplePool::create();  // the capture side's buffers
      const std::size_t frames = rate / 100;

      auto fill = [](SampleBuffer& buf, int k) {
        for (std::size_t i = 0; i < buf.size(); ++i) buf.data()[i] = 0.3f * static_cast<float>((i * 7 + k) % 19) / 19.0f;
      };
      auto one_packet = [&](int k) {
        const MonoTime at = start + std::chrono::milliseconds(10 * (k + 1));
        if (batched) {
          SampleBuffer place = batcher.lend(frames * 2);
          fill(place, k);
          batcher.add(place, rate, 2, at, std::nullopt);
          batcher.idle(at);
          // Whatever went over is taken here, as the writer thread would.
          for (std::size_t n = tx.queued(); n > 0; --n) writer.on_packet(std::get<PacketView>(*rx.receive()));
          return;
        }
        SampleBuffer buf = pool->take(frames * 2);
        fill(buf, k);
        tx.send(WriterPacket{std::move(buf), rate, 2, at});
        auto msg = rx.receive();
        writer.on_packet(std::get<PacketView>(*msg));
      };  // the message goes, and its buffer back to the pool
      const std::uint64_t at_start = allocations.load();
      for (int k = 0; k < 100; ++k) one_packet(k);  // first packet builds the resampler
      const std::uint64_t before = allocations.load();
      EXPECT_GT(before, at_start);  // the counter does see the writer's allocations
      for (int k = 100; k < 1100; ++k) one_packet(k);  // 10 s more, no chunk boundary
      EXPECT_EQ(allocations.load() - before, 0u);
      batcher.flush();  // what the last batch held
      for (std::size_t n = tx.queued(); n > 0; --n) writer.on_packet(std::get<PacketView>(*rx.receive()));
      EXPECT_FALSE(writer.failed());
      EXPECT_GT(captions, 170000u);
      EXPECT_EQ(writer.chunk_writer().packets, 1100u);
    }
}

}  // namespace
}  // namespace vornu

// The capture loop's per-packet path (copy, float conversion with the non-finite scrub, the sink
// call) and the meter's level computation, per second of 48 kHz stereo audio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "capture/windows/capture_loop.hpp"
#include "capture/windows/mic_meter.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; GCC cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vornu;
namespace pa = vornu::platform::audio;

constexpr std::uint32_t rate = 48000;
constexpr std::uint16_t channels = 2;
constexpr std::uint32_t frames_per_packet = 480;  // 10 ms
constexpr int packets_per_second = rate / frames_per_packet;

// A capture client that hands out the same packet of a tone with a few NaNs, for ever.
class LoopedCapture final : public pa::CaptureClient {
 public:
  LoopedCapture() : data_(frames_per_packet * channels) {
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = float(0.5 * std::sin(double(i) * 0.01));
    data_[17] = NAN;
    data_[301] = INFINITY;
  }
  void arm(int packets) { left_ = packets; }
  pa::Result<std::uint32_t> next_packet_size() override { return left_ > 0 ? frames_per_packet : 0u; }
  pa::Result<pa::PacketView> get_buffer() override {
    pa::PacketView v;
    v.data = reinterpret_cast<const std::byte*>(data_.data());
    v.frames = frames_per_packet;
    v.device_position = position_;
    v.qpc_position = position_ * 10'000'000 / rate;
    return v;
  }
  pa::Hresult release_buffer(std::uint32_t frames) override {
    position_ += frames;
    --left_;
    return pa::hr::ok;
  }

 private:
  std::vector<float> data_;
  int left_ = 0;
  std::uint64_t position_ = 0;
};

// Only the clock is used on the per-packet path.
class ClockOnly final : public pa::AudioSystem {
 public:
  pa::Hresult thread_initialize() override { return pa::hr::ok; }
  void thread_uninitialize() override {}
  pa::Result<std::unique_ptr<pa::DeviceEnumerator>> create_enumerator() override { return std::unexpected(pa::hr::fail); }
  void activate_process_loopback(const pa::ProcessLoopbackParams&, pa::ActivationHandler) override {}
  pa::Result<std::shared_ptr<pa::Event>> create_event() override { return std::unexpected(pa::hr::fail); }
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds) override {}
  std::uint32_t current_process_id() override { return 1; }
  std::optional<std::vector<pa::ProcessRow>> process_snapshot() override { return std::nullopt; }
};

// Reads the packet the way a consumer would, then drops it (back to the pool).
class SummingSink final : public PacketSink {
 public:
  void on_packet(AudioPacket packet, MonoTime) override { sum += packet.samples[0]; }
  float sum = 0;
};

void BM_CapturePacketPath(benchmark::State& state) {
  ClockOnly audio;
  capture::CaptureStream stream;
  auto looped = std::make_unique<LoopedCapture>();
  auto* source = looped.get();
  stream.capture = std::move(looped);
  stream.bytes_per_frame = 4 * channels;
  stream.sample_rate = rate;
  stream.channels = channels;
  SummingSink sink;
  capture::DrainState drain;
  source->arm(4);  // warm up: the pool reaches its size
  (void)capture::drain_stream(audio, stream, sink, drain);
  std::uint64_t before = allocations.load();
  for (auto _ : state) {
    source->arm(packets_per_second);
    auto r = capture::drain_stream(audio, stream, sink, drain);
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(sink.sum);
  state.counters["allocs_per_packet"] =
      double(allocations.load() - before) / double(state.iterations() * packets_per_second);
  state.SetLabel("one iteration = 1 s of 48 kHz stereo");
}
BENCHMARK(BM_CapturePacketPath)->Unit(benchmark::kMicrosecond);

void BM_MeterLevel(benchmark::State& state) {
  std::vector<float> packet(frames_per_packet * channels);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = float(0.5 * std::sin(double(i) * 0.01));
  for (auto _ : state) {
    float loudest = -90.0f;
    for (int p = 0; p < packets_per_second; ++p)
      loudest = std::max(loudest, capture::packet_level_db(packet, false));
    benchmark::DoNotOptimize(loudest);
  }
  state.SetLabel("one iteration = 1 s of 48 kHz stereo");
}
BENCHMARK(BM_MeterLevel)->Unit(benchmark::kMicrosecond);

}  // namespace

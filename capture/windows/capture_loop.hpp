#pragma once
// The body of each "vornu-capture-{}" thread: open, report, read packets until stopped, follow
// device changes and reopen after failures.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "capture/windows/open.hpp"

namespace vornu::capture {

// Fills `out` with the packet's samples: the bytes cut down to whole frames and read as floats,
// every NaN or infinity made 0 and all else passed bit for bit; zeros for a silent packet.
void make_samples(std::span<const std::byte> bytes, std::uint16_t channels, bool silent, SampleBuffer& out);

void update_stats(CaptureStats& stats, std::uint32_t frames, std::uint32_t flags, std::uint64_t qpc,
                  std::uint64_t device_position, MonoTime now, std::uint32_t rate);
std::string stats_line(const CaptureStats& stats, std::uint32_t rate);

SourceInfo source_info(const CaptureStream& stream);

// The one message a capture thread sends to whoever started it.
using ReadySender = std::function<void(StartResult)>;

struct CaptureThreadInput {
  std::shared_ptr<pa::AudioSystem> audio;
  ReadySender ready;
  DeviceChoice device;
  SystemAudioTarget target;
  std::shared_ptr<PacketSink> sink;
  std::shared_ptr<SourceEventSink> events;
  std::shared_ptr<std::atomic<bool>> stop;
  Track track = Track::Ours;
  bool endpoint_only = false;
};

// Runs until the stop flag is set, or returns right after reporting a failed start. May throw
// before it has reported; its caller catches.
void capture_thread(CaptureThreadInput input);

// Reads every packet available on the stream into the sink; false with the failure on a read
// failure. Shared with the benchmark.
struct DrainState {
  std::shared_ptr<SamplePool> pool = SamplePool::create();
};
std::expected<void, AudioFailure> drain_stream(pa::AudioSystem& audio, CaptureStream& stream, PacketSink& sink,
                                               DrainState& state);

}  // namespace vornu::capture

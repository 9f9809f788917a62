#pragma once
// What one caption socket's loop does with frames and time: the silence gate that decides
// which frames go out (and keeps the last ones for a reconnection), sending one frame under a
// limit while relating the vendor's clock to the recording's, and waits the stop signal cuts.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/captions/caption_socket.hpp"
#include "core/captions/vendor_protocol.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"

namespace vornu::captions {

struct GateTuning {
  float silence_threshold = -60.0f;  // dBFS; below is quiet
  double silence_hold = 2.0;         // seconds of quiet still sent before skipping starts
  double keepalive_interval = 10.0;  // during skipping, one quiet frame per this many seconds
  std::size_t resend_capacity = 50;  // max(resend_frames, resend_frames_after_rotation)
};

// A copy of a frame that passed the gate, kept for resending after a reconnection.
struct GateFrame {
  std::vector<std::int16_t> samples;
  double start = 0;  // recording seconds
  bool filler = false;
};

struct SilenceGate {
  std::optional<double> previous_frame_end;
  std::optional<double> last_sent_frame_end;
  double silence_run = 0;
  std::deque<GateFrame> resend_buffer;  // oldest first
  std::uint64_t skipped_frames = 0;
  std::uint64_t keepalive_frames = 0;
};

enum class GateDecision : std::uint8_t { Send, Skip };

// The frame's level in dBFS: -90 for no samples or digital silence, never below -90.
float frame_level_db(std::span<const std::int16_t> samples);

GateDecision silence_gate(SilenceGate& gate, const GateTuning& tuning, std::span<const std::int16_t> samples,
                          double start, bool filler);

// (stream seconds, recording seconds): audio the vendor stamps `stream` begins at `recording`.
struct TimePair {
  double stream = 0;
  double recording = 0;
  friend bool operator==(const TimePair&, const TimePair&) = default;
};

// Per socket: the pairs (at most 4,000; an append beyond drops the oldest 2,000) and the
// stream clock, the seconds of audio sent on this socket.
struct TimeMap {
  std::vector<TimePair> pairs;
  double stream_clock = 0;
};

inline constexpr std::size_t kTimeMapMax = 4000;
inline constexpr std::size_t kTimeMapTrim = 2000;

// Records the frame in the map and advances the clock (whatever the send's outcome), then
// sends the frame (commit clear) within `limit`. True when the send failed or timed out.
rt::Task<bool> send_audio_frame(CaptionSink& sink, CaptionVendorByte vendor, std::span<const std::int16_t> samples,
                                double start, TimeMap& map, rt::Duration limit);

// True when the stop signal is (or becomes) true, or its sender is gone, before `delay` ends.
rt::Task<bool> sleep_or_stop(rt::Duration delay, rt::WatchReceiver<bool>& stop);

// Completes when the stop signal is true or its sender is gone.
rt::Task<void> wait_for_stop(rt::WatchReceiver<bool>& stop);

}  // namespace vornu::captions

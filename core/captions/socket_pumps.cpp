#include "core/captions/socket_pumps.hpp"

namespace vornu::captions {

float frame_level_db(std::span<const std::int16_t> samples) {
  (void)samples;
  return -90.0f;
}

GateDecision silence_gate(SilenceGate& gate, const GateTuning& tuning, std::span<const std::int16_t> samples,
                          double start, bool filler) {
  (void)gate, (void)tuning, (void)samples, (void)start, (void)filler;
  return GateDecision::Send;
}

rt::Task<bool> send_audio_frame(CaptionSink& sink, CaptionVendorByte vendor, std::span<const std::int16_t> samples,
                                double start, TimeMap& map, rt::Duration limit) {
  (void)sink, (void)vendor, (void)samples, (void)start, (void)map, (void)limit;
  co_return true;
}

rt::Task<bool> sleep_or_stop(rt::Duration delay, rt::WatchReceiver<bool>& stop) {
  (void)delay, (void)stop;
  co_return true;
}

rt::Task<void> wait_for_stop(rt::WatchReceiver<bool>& stop) {
  (void)stop;
  co_return;
}

}  // namespace vornu::captions

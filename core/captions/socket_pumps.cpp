/*
 * Decides which 100 ms frames reach the vendor, and sends them while tying the vendor's clock to
 * the recording's. A live frame goes first through silence_gate, which also stores it for
 * resending if it passes, and then to send_audio_frame, which notes in the TimeMap where recording
 * time departs from the audio sent. The stop waits treat a vanished sender as a stop.
 */
#include "core/captions/socket_pumps.hpp"

#include <cmath>

namespace vornu::captions {

namespace {
constexpr double kFrameSeconds = 0.1;
constexpr double kDriftLimit = 0.05;
}  // namespace

// Takes the RMS of samples scaled to the range -1 to 1: a frame of constant 16384 gives 0.5, about
// -6 dB. The zero check keeps log10 away from 0.
float frame_level_db(std::span<const std::int16_t> samples) {
  if (samples.empty()) return -90.0f;
  double sum = 0;
  for (std::int16_t s : samples) {
    const double v = static_cast<double>(s) / 32768.0;
    sum += v * v;
  }
  const double mean = sum / static_cast<double>(samples.size());
  if (!(mean > 0)) return -90.0f;
  const double db = 20.0 * std::log10(std::sqrt(mean));
  return static_cast<float>(db < -90.0 ? -90.0 : db);
}

GateDecision silence_gate(SilenceGate& gate, const GateTuning& tuning, std::span<const std::int16_t> samples,
                          double start, bool filler) {
  const std::optional<double> previous_end = gate.previous_frame_end;
  gate.previous_frame_end = start + kFrameSeconds;

  if (!filler && frame_level_db(samples) >= tuning.silence_threshold) {
    gate.silence_run = 0;
  } else {
    gate.silence_run += kFrameSeconds;
    // A gap since the previous frame counts as silence too, whether that frame was sent or
    // skipped.
    if (previous_end && start - *previous_end > 0) gate.silence_run += start - *previous_end;
    // With the default tuning and quiet frames from 0 s on, those starting at 0 to 1.9 go out. The
    // one at 2.0 brings the run to 2.1 and is skipped; a keepalive follows at 12.0, 10 s after the
    // last sent frame's end.
    if (gate.silence_run > tuning.silence_hold + 1e-9) {
      // Skipping: only a keepalive now and then, which does not end the silence run.
      if (gate.last_sent_frame_end && start - *gate.last_sent_frame_end < tuning.keepalive_interval - 1e-6) {
        ++gate.skipped_frames;
        return GateDecision::Skip;
      }
      ++gate.keepalive_frames;
    }
  }
  gate.last_sent_frame_end = start + kFrameSeconds;
  gate.resend_buffer.push_back(GateFrame{std::vector<std::int16_t>(samples.begin(), samples.end()), start, filler});
  while (gate.resend_buffer.size() > tuning.resend_capacity) gate.resend_buffer.pop_front();
  return GateDecision::Send;
}

rt::Task<bool> send_audio_frame(CaptionSink& sink, CaptionVendorByte vendor, std::span<const std::int16_t> samples,
                                double start, TimeMap& map, rt::Duration limit) {
  bool add = map.pairs.empty();
  if (!add) {
    const TimePair& last = map.pairs.back();
    // After a pair (0, 10.0) and three frames the clock is 0.3, so a start of 10.3 fits. A start
    // of 14.0 is off by 3.7 and adds the pair (0.3, 14.0).
    const double predicted = map.stream_clock - last.stream + last.recording;
    add = std::fabs(start - predicted) > kDriftLimit;
  }
  if (add) {
    map.pairs.push_back(TimePair{map.stream_clock, start});
    if (map.pairs.size() > kTimeMapMax)
      map.pairs.erase(map.pairs.begin(), map.pairs.begin() + static_cast<std::ptrdiff_t>(kTimeMapTrim));
  }
  map.stream_clock += kFrameSeconds;

  SocketOutgoing message = make_audio_frame(vendor, samples, false);
  auto sending = sink.send(std::move(message));
  auto outcome = co_await rt::with_timeout(limit, std::move(sending));
  if (!outcome) co_return true;  // the limit passed first; the send was abandoned
  co_return outcome->has_value();
}

rt::Task<void> wait_for_stop(rt::WatchReceiver<bool>& stop) {
  for (;;) {
    if (stop.borrow_and_update()) co_return;
    if (!stop.sender_alive()) co_return;
    const bool changed = co_await stop.changed();
    if (!changed) co_return;  // the sender is gone
  }
}

rt::Task<bool> sleep_or_stop(rt::Duration delay, rt::WatchReceiver<bool>& stop) {
  auto waiting = wait_for_stop(stop);
  auto stopped = co_await rt::with_timeout(delay, std::move(waiting));
  if (stopped) co_return true;
  co_return stop.borrow();
}

}  // namespace vornu::captions

#include "core/recorder/sinks.hpp"

#include <cmath>

#include "core/base/log.hpp"

namespace vornu {

float packet_level_db(std::span<const float> samples) {
  if (samples.empty()) return -90.0f;
  double sum = 0.0;
  for (float v : samples) sum += static_cast<double>(v) * static_cast<double>(v);
  double mean = sum / static_cast<double>(samples.size());
  if (!(mean > 0.0)) return -90.0f;
  double db = 20.0 * std::log10(std::sqrt(mean));
  return static_cast<float>(db < -90.0 ? -90.0 : db);
}

float packet_peak(std::span<const float> samples) {
  float peak = 0.0f;
  for (float v : samples) {
    float a = std::fabs(v);
    if (a > peak) peak = a;
  }
  return peak;
}

double packet_seconds(std::size_t samples, std::uint32_t rate, std::uint16_t channels) {
  double c = channels ? channels : 1, r = rate ? rate : 1;
  return static_cast<double>(samples) / (c * r);
}

namespace {

void zero_fill(AudioPacket& p) {
  float* d = p.samples.data();
  for (std::size_t i = 0; i < p.samples.size(); ++i) d[i] = 0.0f;
}

// Shared cells of the recorder, held by reference count so a sink never needs the recorder.
class MicPacketSink final : public PacketSink {
 public:
  MicPacketSink(WriterSender writer, Recorder& r, std::string id)
      : writer_(std::move(writer)), muted_(r.mic_muted), peak_(r.mic_peak_db), levels_(r.mic_levels),
        watch_(r.silence_watch), id_(std::move(id)) {}

  void on_packet(AudioPacket p, MonoTime at) override {
    float level = packet_level_db(p.samples);
    double secs = packet_seconds(p.samples.size(), p.sample_rate, p.channels);
    {
      std::lock_guard lk(peak_->mutex);
      if (level > peak_->value) peak_->value = level;
    }
    {
      std::lock_guard lk(levels_->mutex);
      update_level_windows(levels_->value, muted_->load(), level, secs, at);
    }
    std::optional<SilenceEvent> ev;
    {
      std::lock_guard lk(watch_->mutex);
      ev = note_mic_packet(watch_->value, packet_peak(p.samples), muted_->load(), at);
    }
    if (ev) log_silence_warning(id_, *ev);
    if (!p.samples.empty() && muted_->load()) zero_fill(p);
    writer_.send(WriterPacket{std::move(p.samples), p.sample_rate, p.channels, at, p.captured_at});
  }

 private:
  WriterSender writer_;
  std::shared_ptr<std::atomic<bool>> muted_;
  std::shared_ptr<Locked<float>> peak_;
  std::shared_ptr<Locked<LevelWindows>> levels_;
  std::shared_ptr<Locked<SilenceWatch>> watch_;
  std::string id_;
};

class TheirsPacketSink final : public PacketSink {
 public:
  TheirsPacketSink(WriterSender writer, Recorder& r)
      : writer_(std::move(writer)), muted_(r.theirs_muted), peak_(r.theirs_peak_db), levels_(r.theirs_levels) {}

  void on_packet(AudioPacket p, MonoTime at) override {
    float level = packet_level_db(p.samples);
    {
      std::lock_guard lk(peak_->mutex);
      if (level > peak_->value) peak_->value = level;
    }
    bool muted = muted_->load();
    {
      std::lock_guard lk(levels_->mutex);
      update_level_windows(levels_->value, muted, level, packet_seconds(p.samples.size(), p.sample_rate, p.channels),
                           at);
    }
    if (!p.samples.empty() && muted) zero_fill(p);
    writer_.send(WriterPacket{std::move(p.samples), p.sample_rate, p.channels, at, p.captured_at});
  }

 private:
  WriterSender writer_;
  std::shared_ptr<std::atomic<bool>> muted_;
  std::shared_ptr<Locked<float>> peak_;
  std::shared_ptr<Locked<LevelWindows>> levels_;
};

class TrackEventSink final : public SourceEventSink {
 public:
  TrackEventSink(Track t, std::weak_ptr<Recorder> r, std::string id) : track_(t), recorder_(std::move(r)), id_(std::move(id)) {}

  void on_event(SourceEvent e) override {
    if (log::enabled(log::Level::Info, recorder_log_target))
      log::info(recorder_log_target, "session {}: {}: {}", id_, track_word(track_), source_event_text(e));
    auto r = recorder_.lock();
    if (!r) return;
    if (track_ == Track::Ours) {
      if (e.kind == SourceEvent::Kind::Reopened) {
        std::lock_guard lk(r->silence_watch->mutex);
        restart_silence_watch(r->silence_watch->value, id_, r->clock->monotonic_now());
      } else if (e.kind == SourceEvent::Kind::Lost) {
        std::optional<SilenceEvent> ev;
        {
          std::lock_guard lk(r->silence_watch->mutex);
          ev = stop_silence_watch(r->silence_watch->value);
        }
        if (ev) log_silence_warning(id_, *ev);
      }
    }
    if (e.kind == SourceEvent::Kind::Lost) {
      r->set_session_notice(id_, SessionNotice::source_lost(track_));
    } else if (e.kind == SourceEvent::Kind::FellBack) {
      std::lock_guard lk(r->computer_audio.mutex);
      if (r->computer_audio.value) r->computer_audio.value->fallback = e.fallback;
    }
  }

 private:
  Track track_;
  std::weak_ptr<Recorder> recorder_;
  std::string id_;
};

}  // namespace

std::shared_ptr<PacketSink> make_track_packet_sink(Track track, WriterSender writer, Recorder& recorder,
                                                   std::string session_id) {
  if (track == Track::Ours) return std::make_shared<MicPacketSink>(std::move(writer), recorder, std::move(session_id));
  return std::make_shared<TheirsPacketSink>(std::move(writer), recorder);
}

std::shared_ptr<SourceEventSink> make_track_event_sink(Track track, std::weak_ptr<Recorder> recorder,
                                                       std::string session_id) {
  return std::make_shared<TrackEventSink>(track, std::move(recorder), std::move(session_id));
}

}  // namespace vornu

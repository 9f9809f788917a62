/*
 * Turns captured packets and source events into levels, silence warnings, notices and audio for
 * the track writers. A packet is measured in one pass, its level updates cells shared with the
 * recorder, a muted packet is then overwritten with zeros, and the samples join the writer's
 * batch. Measuring has to come before the zeroing, or the meters would show silence instead of the
 * input. Packet sinks share ownership of the cells, while the event sink holds a weak pointer to
 * the recorder.
 */
#include "core/recorder/sinks.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/base/log.hpp"

namespace vornu {

namespace {

// Both values run over the samples of all channels together; an empty packet gives 0 and 0.
struct PacketMeasure {
  double sum_squares;
  float peak;
};

// GCC and Clang vector types, sized in bytes: 8 bytes are two floats. A float type used as `VF`
// has as many lanes as the double type paired with it, as __builtin_convertvector requires.
typedef float v2sf __attribute__((vector_size(8)));
typedef float v4sf __attribute__((vector_size(16)));
typedef float v8sf __attribute__((vector_size(32)));
typedef double v2df __attribute__((vector_size(16)));
typedef double v4df __attribute__((vector_size(32)));
typedef double v8df __attribute__((vector_size(64)));
// Has the layout of v8sf, so a cast gives the bits of the floats; masking with 0x7fffffff clears
// the sign, which yields the absolute value.
typedef std::int32_t v8si __attribute__((vector_size(32)));

// One pass for the level and the peak, sixteen running sums and maxima so no addition waits on
// the one before: sum k and maximum k take every sample whose index is k modulo 16, and the
// lanes are joined in a fixed order, so the result does not depend on the vector width. The
// sums are held in vectors of the processor's own width (`VF` floats widened to `VD`), as wider
// ones would be kept in memory between iterations. `a > m ? a : m` leaves a lane unchanged for
// NaN, as the peak requires.
#define VORNU_SINK_LOOPS(suffix, attr, VF, VD)                                          \
  attr PacketMeasure measure_##suffix(const float* v, std::size_t n) {                  \
    constexpr std::size_t width = sizeof(VD) / sizeof(double);                         \
    constexpr std::size_t parts = 16 / width;                                          \
    VD sums[parts] = {};                                                               \
    v8sf m0 = {}, m1 = {};                                                             \
    std::size_t i = 0;                                                                 \
    for (; i + 16 <= n; i += 16) {                                                     \
      for (std::size_t q = 0; q < parts; ++q) {                                        \
        VF f;                                                                          \
        std::memcpy(&f, v + i + q * width, sizeof f);                                  \
        const VD d = __builtin_convertvector(f, VD);                                   \
        sums[q] += d * d;                                                              \
      }                                                                                \
      v8sf a, b;                                                                       \
      std::memcpy(&a, v + i, sizeof a);                                                \
      std::memcpy(&b, v + i + 8, sizeof b);                                            \
      a = (v8sf)((v8si)a & 0x7fffffff);                                                \
      b = (v8sf)((v8si)b & 0x7fffffff);                                                \
      m0 = a > m0 ? a : m0;                                                            \
      m1 = b > m1 ? b : m1;                                                            \
    }                                                                                  \
    double s[16];                                                                      \
    float m[16];                                                                       \
    std::memcpy(s, sums, sizeof s);                                                    \
    std::memcpy(m, &m0, sizeof m0);                                                    \
    std::memcpy(m + 8, &m1, sizeof m1);                                                \
    for (; i < n; ++i) {                                                               \
      const double d = static_cast<double>(v[i]);                                      \
      s[0] += d * d;                                                                   \
      const float x = std::fabs(v[i]);                                                 \
      m[0] = x > m[0] ? x : m[0];                                                      \
    }                                                                                  \
    for (std::size_t w = 8; w > 0; w /= 2)                                             \
      for (std::size_t k = 0; k < w; ++k) {                                            \
        s[k] += s[k + w];                                                              \
        m[k] = m[k + w] > m[k] ? m[k + w] : m[k];                                      \
      }                                                                                \
    return {s[0], m[0]};                                                               \
  }

// The baseline has width 2 and 8 parts, avx2 has 4 and 4, avx512 has 8 and 2, so `sums` holds 16
// doubles in each. With n = 20 the block loop takes samples 0 to 15 and the last four go one by
// one into sum 0 and maximum 0; the joins then fold 16 lanes to 8, 4, 2 and 1. The square of a
// float widened to double is exact, so a fused multiply-add does not change the sum. memcpy lets
// the input have any alignment.
VORNU_SINK_LOOPS(baseline, , v2sf, v2df)
#if defined(__x86_64__) || defined(__i386__)
VORNU_SINK_LOOPS(avx2, __attribute__((target("avx2"))), v4sf, v4df)
VORNU_SINK_LOOPS(avx512, __attribute__((target("avx512f"))), v8sf, v8df)
#endif

PacketMeasure measure(std::span<const float> samples) {
  using Loop = PacketMeasure (*)(const float*, std::size_t);
  // A function-local static: the first call picks the loop, even with several threads calling, and
  // later calls just go through the pointer.
  static const Loop loop = [] {
#if defined(__x86_64__) || defined(__i386__)
    // Tested widest first, because a processor with avx512f normally has avx2 as well.
    if (__builtin_cpu_supports("avx512f")) return Loop{measure_avx512};
    if (__builtin_cpu_supports("avx2")) return Loop{measure_avx2};
#endif
    return Loop{measure_baseline};
  }();
  return loop(samples.data(), samples.size());
}

// Root mean square in decibels relative to 1.0, with a floor of -90. Samples that are all 0.1 have
// mean square 0.01, root 0.1 and level -20; 0.00001 would give -100 and is raised to -90. There is
// no upper limit, so samples beyond 1.0 can give a positive level.
float level_from(double sum_squares, std::size_t n) {
  if (n == 0) return -90.0f;
  double mean = sum_squares / static_cast<double>(n);
  // Written as a negation so that NaN, which one NaN sample puts into the sum, takes this exit
  // just as zero does.
  if (!(mean > 0.0)) return -90.0f;
  double db = 20.0 * std::log10(std::sqrt(mean));
  return static_cast<float>(db < -90.0 ? -90.0 : db);
}

}  // namespace

float packet_level_db(std::span<const float> samples) {
  return level_from(measure(samples).sum_squares, samples.size());
}

float packet_peak(std::span<const float> samples) { return measure(samples).peak; }

// `samples` counts all channels: 960 at 48000 Hz in stereo are 0.01 s. A zero rate or channel
// count is taken as 1, which avoids a division by zero.
double packet_seconds(std::size_t samples, std::uint32_t rate, std::uint16_t channels) {
  double c = channels ? channels : 1, r = rate ? rate : 1;
  return static_cast<double>(samples) / (c * r);
}

namespace {

// Keeps the packet's length, so a muted stretch takes up the same time in the track.
void zero_fill(AudioPacket& p) {
  float* d = p.samples.data();
  for (std::size_t i = 0; i < p.samples.size(); ++i) d[i] = 0.0f;
}

// Shared cells of the recorder, held by reference count so a sink never needs the recorder.
// Packets go to the writer in batches (written in place by the capture thread), so a sink is
// used by one capture thread at a time, as a source restarts only after its thread ended.
class MicPacketSink final : public PacketSink {
 public:
  MicPacketSink(WriterSender writer, Recorder& r, std::string id)
      : writer_(std::move(writer)), muted_(r.mic_muted), peak_(r.mic_peak_db), levels_(r.mic_levels),
        watch_(r.silence_watch), id_(std::move(id)) {}

  void on_packet(AudioPacket p, MonoTime at) override {
    const PacketMeasure measured = measure(p.samples);
    float level = level_from(measured.sum_squares, p.samples.size());
    double secs = packet_seconds(p.samples.size(), p.sample_rate, p.channels);
    {
      // The peak can only rise here; set_up_session puts it back to -90. Each cell's lock is
      // released before the next is taken, so no lock order has to be kept.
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
      // Gets the peak measured before muting along with the flag. The event is kept in `ev` so
      // that logging happens after the lock is released.
      ev = note_mic_packet(watch_->value, measured.peak, muted_->load(), at);
    }
    if (ev) log_silence_warning(id_, *ev);
    if (!p.samples.empty() && muted_->load()) zero_fill(p);
    writer_.add(p.samples, p.sample_rate, p.channels, at, p.captured_at);
  }
  std::optional<SampleBuffer> lend(std::size_t n) override { return writer_.lend(n); }
  void idle(MonoTime now) override { writer_.idle(now); }
  // close_capture calls this from its own thread, which is allowed because stop_capture has ended
  // the capture thread by then.
  void flush() override { writer_.flush(); }

 private:
  WriterBatcher writer_;
  std::shared_ptr<std::atomic<bool>> muted_;
  std::shared_ptr<Locked<float>> peak_;
  std::shared_ptr<Locked<LevelWindows>> levels_;
  std::shared_ptr<Locked<SilenceWatch>> watch_;
  std::string id_;
};

// Follows the same path as the mic sink, but without a silence watch, and so needs no session id.
class TheirsPacketSink final : public PacketSink {
 public:
  TheirsPacketSink(WriterSender writer, Recorder& r)
      : writer_(std::move(writer)), muted_(r.theirs_muted), peak_(r.theirs_peak_db), levels_(r.theirs_levels) {}

  void on_packet(AudioPacket p, MonoTime at) override {
    float level = level_from(measure(p.samples).sum_squares, p.samples.size());
    {
      std::lock_guard lk(peak_->mutex);
      if (level > peak_->value) peak_->value = level;
    }
    // One read serves both the level windows and the zeroing, so they agree even if the switch
    // flips meanwhile.
    bool muted = muted_->load();
    {
      std::lock_guard lk(levels_->mutex);
      update_level_windows(levels_->value, muted, level, packet_seconds(p.samples.size(), p.sample_rate, p.channels),
                           at);
    }
    if (!p.samples.empty() && muted) zero_fill(p);
    writer_.add(p.samples, p.sample_rate, p.channels, at, p.captured_at);
  }
  std::optional<SampleBuffer> lend(std::size_t n) override { return writer_.lend(n); }
  void idle(MonoTime now) override { writer_.idle(now); }
  void flush() override { writer_.flush(); }

 private:
  WriterBatcher writer_;
  std::shared_ptr<std::atomic<bool>> muted_;
  std::shared_ptr<Locked<float>> peak_;
  std::shared_ptr<Locked<LevelWindows>> levels_;
};

// Reports a track's source events in the log and, while the recorder exists, in its state. The
// silence watch concerns the Ours track alone; a lost source gives a notice for either track.
class TrackEventSink final : public SourceEventSink {
 public:
  TrackEventSink(Track t, std::weak_ptr<Recorder> r, std::string id) : track_(t), recorder_(std::move(r)), id_(std::move(id)) {}

  void on_event(SourceEvent e) override {
    if (log::enabled(log::Level::Info, recorder_log_target))
      log::info(recorder_log_target, "session {}: {}: {}", id_, track_word(track_), source_event_text(e));
    // The strong pointer lasts until the end of the call, so the recorder cannot go away between
    // the steps below.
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
          // Stopping may yield a last event, which is logged once the lock is released.
          ev = stop_silence_watch(r->silence_watch->value);
        }
        if (ev) log_silence_warning(id_, *ev);
      }
    }
    if (e.kind == SourceEvent::Kind::Lost) {
      r->set_session_notice(id_, SessionNotice::source_lost(track_));
    } else if (e.kind == SourceEvent::Kind::FellBack) {
      std::lock_guard lk(r->computer_audio.mutex);
      // Without a value, as in a mic-only session, there is no status to amend.
      if (r->computer_audio.value) r->computer_audio.value->fallback = e.fallback;
    }
  }

 private:
  Track track_;
  std::weak_ptr<Recorder> recorder_;
  std::string id_;
};

}  // namespace

// The recorder is needed just while the sink is built, to take its shared cells.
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

/*
 * Pumps audio packets from a device stream into a sink until a stop flag is set. capture_thread
 * runs a CaptureRun, which sets up COM, opens the source, reports the result and then repeats
 * short turns. A turn with an open stream waits for the device event, drains the queued packets
 * and about once a second checks the device; a turn without one tries to reopen. A read failure
 * closes the stream and leaves the reopening to the next turn. The packet counts live in the
 * stream and are logged when it closes.
 */
#include "capture/windows/capture_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/log.hpp"

namespace vornu::capture {

using namespace std::chrono_literals;

namespace {

// Counts the 4-byte samples in whole frames, since the first division drops a cut-off frame. With
// 2 channels a frame is 8 bytes, so 20 bytes give 2 frames and 4 samples. Zero channels count as
// one, which keeps the divisor from being 0.
std::size_t whole_frame_samples(std::size_t bytes, std::uint16_t channels) {
  std::size_t frame_bytes = 4u * std::max<std::uint16_t>(channels, 1);
  return bytes / frame_bytes * frame_bytes / 4;
}

// Every NaN or infinity (all exponent bits set) becomes 0; all else is copied bit for bit.
#define VORNU_SCRUB_LOOP(suffix, attr)                                          \
  attr void scrub_##suffix(const std::byte* src, std::size_t n, float* dst) {  \
    for (std::size_t i = 0; i < n; ++i) {                                      \
      std::uint32_t bits;                                                      \
      std::memcpy(&bits, src + 4 * i, 4);                                      \
      if ((bits & 0x7F80'0000u) == 0x7F80'0000u) bits = 0;                      \
      std::memcpy(dst + i, &bits, 4);                                          \
    }                                                                          \
  }

VORNU_SCRUB_LOOP(baseline, )
#if defined(__x86_64__) || defined(__i386__)
VORNU_SCRUB_LOOP(avx2, __attribute__((target("avx2"))))
#endif

void scrub(const std::byte* src, std::size_t n, float* dst) {
  using Loop = void (*)(const std::byte*, std::size_t, float*);
  static const Loop loop = [] {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return Loop{scrub_avx2};
#endif
    return Loop{scrub_baseline};
  }();
  loop(src, n, dst);
}

}  // namespace

void make_samples(std::span<const std::byte> bytes, std::uint16_t channels, bool silent, SampleBuffer& out) {
  std::size_t n = whole_frame_samples(bytes.size(), channels);
  out.resize(n);
  float* dst = out.data();
  if (silent) {
    std::fill(dst, dst + n, 0.0f);
    return;
  }
  scrub(bytes.data(), n, dst);
}

// Compares a packet with the end of the one before. Timestamps count 100 ns units, so 480 frames
// at 48000 Hz move the expected time on by 100,000 units, or 10 ms, and the expected device
// position by 480.
void update_stats(CaptureStats& s, std::uint32_t frames, std::uint32_t flags, std::uint64_t qpc,
                  std::uint64_t device_position, MonoTime now, std::uint32_t rate) {
  s.packets += 1;
  s.frames += frames;
  if (flags & pa::buffer_flags::silent) s.silent += 1;
  if (flags & pa::buffer_flags::data_discontinuity) s.discontinuities += 1;
  if (flags & pa::buffer_flags::timestamp_error) s.timestamp_errors += 1;
  if (s.expected_next) {
    // The unsigned difference is read as signed, so a packet that comes 60,000 units early gives
    // -0.006 s. It counts as a jump from 5 ms in either direction, and the sum keeps the sign, so
    // early and late jumps offset each other.
    double d = double(std::int64_t(qpc - s.expected_next->first)) / 10'000'000.0;
    if (std::abs(d) >= 0.005) {
      s.timestamp_jumps += 1;
      s.timestamp_jump_sum += d;
    }
    if (device_position != s.expected_next->second) s.index_jumps += 1;
  }
  if (s.last_packet) {
    double interval = std::max(0.0, std::chrono::duration<double>(now - s.last_packet->first).count());
    s.max_interval = std::max(s.max_interval, interval);
  }
  std::uint64_t r = rate == 0 ? 1 : rate;
  s.expected_next = {qpc + std::uint64_t(frames) * 10'000'000ull / r, device_position + frames};
  if (!s.first_packet) s.first_packet = {now, qpc};
  s.last_packet = {now, qpc};
}

// Both spans run from the first packet to the last and leave out the last one's own length: three
// 10 ms packets give 0.03 s of frames but about 0.02 s of span. With one packet or none they are
// 0.
std::string stats_line(const CaptureStats& s, std::uint32_t rate) {
  double wall = 0.0, device = 0.0;
  if (s.first_packet && s.last_packet) {
    wall = std::max(0.0, std::chrono::duration<double>(s.last_packet->first - s.first_packet->first).count());
    device = double(std::int64_t(s.last_packet->second - s.first_packet->second)) / 10'000'000.0;
  }
  return fmt::format(
      "packets={} frames={} ({:.2f}s) silent={} discontinuities={} timestampErrors={} span: wall={:.3f}s "
      "device={:.3f}s timestampJumps={}/{:.2f}s indexJumps={} maxInterval={:.3f}s",
      s.packets, s.frames, double(s.frames) / double(rate == 0 ? 1 : rate), s.silent, s.discontinuities,
      s.timestamp_errors, wall, device, s.timestamp_jumps, s.timestamp_jump_sum, s.index_jumps, s.max_interval);
}

SourceInfo source_info(const CaptureStream& stream) {
  return {format_text(stream.sample_rate, stream.channels), std::string(source_kind_label(stream.kind)), stream.speakers,
          std::nullopt};
}

// Returns once the queue is empty, an empty packet turns up or a call fails. The device buffer is
// released before on_packet runs, so the sink gets a copy and its running time does not hold the
// device's packet.
std::expected<void, AudioFailure> drain_stream(pa::AudioSystem& audio, CaptureStream& s, PacketSink& sink,
                                               DrainState& state) {
  for (;;) {
    auto n = s.capture->next_packet_size();
    if (!n) return std::unexpected(AudioFailure::from(n.error()));
    if (*n == 0) return {};
    // A packet longer than every size announced so far is refused.
    s.read_capacity = std::max(s.read_capacity, std::size_t(*n) * s.bytes_per_frame);
    auto packet = s.capture->get_buffer();
    if (!packet) return std::unexpected(AudioFailure::from(packet.error()));
    std::uint32_t f = packet->frames;
    // With 8 bytes per frame a capacity of 3840 bytes fits 480 frames, and a packet of 512 is
    // refused as 480 against 512. A frame size of 0 fits nothing, which also avoids the division.
    std::uint64_t fits = s.bytes_per_frame ? s.read_capacity / s.bytes_per_frame : 0;
    if (fits < f) {
      (void)s.capture->release_buffer(f);
      return std::unexpected(AudioFailure::wrong_length(fits, f));
    }
    std::size_t bytes = std::size_t(f) * s.bytes_per_frame;
    bool silent = packet->flags & pa::buffer_flags::silent;
    // Converted straight from the device buffer, which stays ours until it is released.
    AudioPacket out;
    if (f != 0) {
      // Written where the sink's consumer reads it when the sink offers a place, else into a
      // pooled buffer. Taken at its final length, so nothing is zeroed only to be written over.
      const std::size_t n = whole_frame_samples(bytes, s.channels);
      if (auto place = sink.lend(n)) {
        out.samples = std::move(*place);
      } else {
        out.samples = state.pool->take(n);
      }
      make_samples(std::span(packet->data, bytes), s.channels, silent, out.samples);
    }
    if (auto h = s.capture->release_buffer(f); h.failed()) return std::unexpected(AudioFailure::from(h));
    // An empty packet ends the drain without touching the counts or the sink, and the next turn
    // asks again.
    if (f == 0) return {};
    MonoTime now = audio.now();
    update_stats(s.stats, f, packet->flags, packet->qpc_position, packet->device_position, now, s.sample_rate);
    out.sample_rate = s.sample_rate;
    out.channels = s.channels;
    if (packet->qpc_position != 0 && !(packet->flags & pa::buffer_flags::timestamp_error))
      out.captured_at = audio.qpc_instant(packet->qpc_position);
    sink.on_packet(std::move(out), now);
  }
}

namespace {

// The state of one capture thread. open_ says whether stream_ holds a running stream and so picks
// what turn does. After a fallback in_.target becomes SystemAudioNone and stays so, and later
// openings no longer ask for the chosen output.
class CaptureRun {
 public:
  explicit CaptureRun(CaptureThreadInput& in) : in_(in), audio_(*in.audio) {}

  void run() {
    if (auto h = audio_.thread_initialize(); h.failed()) {
      in_.ready(std::unexpected(CaptureError::other("COM: " + hresult_text(h.value))));
      return;
    }
    ThreadUninit uninit(audio_);

    auto first = open_capture_source(audio_, in_.track, in_.endpoint_only, in_.device, in_.target);
    if (!first) {
      in_.ready(std::unexpected(capture_error_from(first.error())));
      return;
    }
    if (first->fallback) in_.target = SystemAudioNone{};
    auto info = source_info(first->stream);
    info.fallback = first->fallback;
    stream_ = std::move(first->stream);
    open_ = true;
    in_.ready(std::move(info));
    in_.ready = nullptr;

    last_watch_ = audio_.now();
    loss_reported_ = false;
    while (!in_.stop->load(std::memory_order_relaxed)) {
      try {
        turn();
      } catch (const std::exception& e) {
        thrown(AudioFailure::text(e.what()));
      } catch (...) {
        thrown(AudioFailure::text("unknown failure"));
      }
    }
    // Done while uninit is still in scope, so the stream is released before the thread leaves COM.
    if (open_) close();
  }

 private:
  std::string word() const { return std::string(track_word(in_.track)); }

  void turn() {
    if (!open_) {
      reopen();
      return;
    }
    // The wait is bounded so that the stop flag, idle and the device check get their turn even
    // when no packet comes.
    stream_.event->wait(100ms);
    if (auto r = drain_stream(audio_, stream_, *in_.sink, drain_); !r) {
      read_failure(r.error());
      return;
    }
    in_.sink->idle(audio_.now());
    if (audio_.now() - last_watch_ >= 1s) {
      last_watch_ = audio_.now();
      device_watch();
    }
  }

  // Whatever throws out of a turn, a sink included, ends the stream like a read failure; the
  // next opening waits out the retry pause first, so a sink that keeps failing cannot make the
  // loop spin through openings.
  void thrown(const AudioFailure& f) {
    read_failure(f);
    back_off_ = true;
  }

  void read_failure(const AudioFailure& f) {
    log::info(log_target, "{}: capture stopped ({}); reopening", word(), capture_error_text(f));
    if (open_) close();
  }

  // open_ is cleared first: if flush throws, thrown ends in read_failure, which then does not come
  // back here.
  void close() {
    open_ = false;
    in_.sink->flush();  // nothing read from this stream waits through an outage or after the stop
    log::info(log_target, "{}: {} {} | {}", word(), source_kind_label(stream_.kind),
              format_text(stream_.sample_rate, stream_.channels), stats_line(stream_.stats, stream_.sample_rate));
    close_stream(stream_);
    stream_ = CaptureStream{};
  }

  // Two kinds of stream are followed. Say output A was chosen while B was the default: the stream
  // stays as long as the default is B or A, and is given up when it becomes C, when there is none
  // any more or when A is not active. A stream opened on the default device is reopened when the
  // default has another id.
  void device_watch() {
    if (stream_.chosen_output_id) {
      if (auto en = need(audio_.create_enumerator())) {
        std::optional<FallbackReason> reason;
        auto chosen = find_active_endpoint(**en, *stream_.chosen_output_id, pa::DataFlow::Render);
        if (!chosen) {
          reason = FallbackReason::Missing;
        } else if (auto now_default = default_endpoint_id(**en, pa::DataFlow::Render); !now_default) {
          if (stream_.default_output_at_open) reason = FallbackReason::DefaultChanged;
        } else if (*now_default != stream_.default_output_at_open && *now_default != *stream_.chosen_output_id) {
          reason = FallbackReason::DefaultChanged;
        }
        if (reason) {
          log::info(log_target, "{}: computer audio: the chosen output is given up ({}); every app's sound", word(),
                    fallback_reason_name(*reason));
          in_.events->on_event(SourceEvent::fell_back(*reason));
          in_.target = SystemAudioNone{};
          close();
          reopen();
          return;
        }
      }
    }
    bool watched = stream_.used_default && stream_.device_id &&
                   (stream_.kind == SourceKind::Microphone || stream_.kind == SourceKind::EndpointLoopback);
    if (!watched) return;
    auto flow = stream_.kind == SourceKind::Microphone ? pa::DataFlow::Capture : pa::DataFlow::Render;
    std::optional<std::string> current;
    if (auto en = need(audio_.create_enumerator()))
      if (auto id = default_endpoint_id(**en, flow)) current = *id;
    // A default that cannot be looked up counts as changed, and the reopening then finds out what
    // is there.
    if (!current || *current != *stream_.device_id) {
      close();
      reopen();
    }
  }

  // Makes one attempt. After a thrown failure the pause comes before it, after a failed opening
  // behind it. However many attempts an outage takes, one loss is reported and then the reopening,
  // since loss_reported_ is cleared only by a successful opening.
  void reopen() {
    if (back_off_) {
      back_off_ = false;
      retry_wait();
      if (in_.stop->load(std::memory_order_relaxed)) return;
    }
    Opened<OpenedSource> opened = std::unexpected(AudioFailure::text("not opened"));
    try {
      opened = open_capture_source(audio_, in_.track, in_.endpoint_only, in_.device, in_.target);
    } catch (const std::exception& e) {
      opened = std::unexpected(AudioFailure::text(e.what()));
    } catch (...) {
      opened = std::unexpected(AudioFailure::text("unknown failure"));
    }
    if (opened) {
      if (opened->fallback) {
        in_.events->on_event(SourceEvent::fell_back(*opened->fallback));
        in_.target = SystemAudioNone{};
      }
      stream_ = std::move(opened->stream);
      open_ = true;
      loss_reported_ = false;
      in_.events->on_event(SourceEvent::reopened(format_text(stream_.sample_rate, stream_.channels)));
      return;
    }
    // Marked before the event goes out: a sink that throws must not get the outage reported again
    // (its failure brings the retry pause through the back-off).
    bool report = !loss_reported_;
    loss_reported_ = true;
    if (report) in_.events->on_event(SourceEvent::lost(capture_error_text(opened.error())));
    retry_wait();
  }

  // Sleeps in 100 ms slices, so a stop is noticed within about one slice rather than after the
  // full 2 s.
  void retry_wait() {
    auto began = audio_.now();
    while (!in_.stop->load(std::memory_order_relaxed) && audio_.now() - began < 2s) audio_.sleep_for(100ms);
  }

  CaptureThreadInput& in_;
  pa::AudioSystem& audio_;
  CaptureStream stream_;
  bool open_ = false;
  MonoTime last_watch_{};
  bool loss_reported_ = false;
  bool back_off_ = false;
  DrainState drain_;
};

}  // namespace

void capture_thread(CaptureThreadInput input) {
  CaptureRun run(input);
  run.run();
}

}  // namespace vornu::capture

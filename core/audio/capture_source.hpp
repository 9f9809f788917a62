#pragma once
// What crosses between the core and the capture layer: the audio platform, one capture source
// per track, the packets and events a running source delivers, and its errors.
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/audio/sample_buffer.hpp"
#include "core/base/clock.hpp"
#include "core/base/track.hpp"
#include "core/runtime/runtime.hpp"
#include "core/speaker_tags/meeting_app_reader.hpp"

namespace vornu {

// The system's default endpoint of the needed direction, or one endpoint by its id.
struct DeviceChoice {
  std::optional<std::string> endpoint_id;
  static DeviceChoice default_device() { return {}; }
  static DeviceChoice endpoint(std::string id) { return {std::move(id)}; }
  bool is_default() const { return !endpoint_id; }
  bool operator==(const DeviceChoice&) const = default;
};

// Why computer audio fell back to every application's sound.
enum class FallbackReason : std::uint8_t { Missing = 0, NoMeetingApp = 1, DefaultChanged = 2 };
std::string_view fallback_reason_name(FallbackReason reason);

// The failure of a start whose thread ended without reporting.
inline constexpr std::string_view capture_ended_early_text = "capture thread ended before it started";

struct CaptureError {
  enum class Kind : std::uint8_t { PrivacyBlocked, NoDevice, Other };
  Kind kind = Kind::Other;
  std::string message;  // Other only

  static CaptureError privacy_blocked() { return {Kind::PrivacyBlocked, {}}; }
  static CaptureError no_device() { return {Kind::NoDevice, {}}; }
  static CaptureError other(std::string message) { return {Kind::Other, std::move(message)}; }
  std::string text() const;
  bool operator==(const CaptureError&) const = default;
};

// One packet: interleaved floats of whole frames, never NaN or infinite.
struct AudioPacket {
  SampleBuffer samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // When the device captured the first frame, on the monotonic clock: the packet's place in
  // time, which a late read does not move. None where the device reports no instant or flags
  // it as wrong; the read instant is all there is then.
  std::optional<MonoTime> captured_at;
};

// Called on the capture thread, once per packet in capture order, with the instant it was read.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void on_packet(AudioPacket packet, MonoTime read_at) = 0;
  // Where the next packet's `samples` should be written, when the sink has a place for them
  // where its consumer reads them; valid until that packet is handed over or `flush` runs.
  // None: the capture uses a buffer of its own.
  virtual std::optional<SampleBuffer> lend(std::size_t samples) {
    (void)samples;
    return std::nullopt;
  }
  // The capture has handed over everything it has read for now (`now`: the instant it looked).
  virtual void idle(MonoTime now) { (void)now; }
  // The stream is closing, or the capture ends: nothing may be held back from here.
  // Called on the capture thread, or once it has ended.
  virtual void flush() {}
};

struct SourceEvent {
  enum class Kind : std::uint8_t { Reopened = 0, Lost = 1, FellBack = 2 };
  Kind kind = Kind::Reopened;
  std::string text;                                   // Reopened: format; Lost: reason
  FallbackReason fallback = FallbackReason::Missing;  // FellBack only

  static SourceEvent reopened(std::string format) { return {Kind::Reopened, std::move(format), {}}; }
  static SourceEvent lost(std::string reason) { return {Kind::Lost, std::move(reason), {}}; }
  static SourceEvent fell_back(FallbackReason r) { return {Kind::FellBack, {}, r}; }
  bool operator==(const SourceEvent&) const = default;
};
// `Reopened { format: "48000 Hz / 2 ch" }`, `Lost { reason: "…" }`, `FellBack(Missing)`.
std::string source_event_text(const SourceEvent& event);

class SourceEventSink {
 public:
  virtual ~SourceEventSink() = default;
  virtual void on_event(SourceEvent event) = 0;
};

// Sinks made of plain callables.
std::shared_ptr<PacketSink> make_packet_sink(std::function<void(AudioPacket, MonoTime)> fn);
std::shared_ptr<SourceEventSink> make_event_sink(std::function<void(SourceEvent)> fn);

struct SourceInfo {
  std::string format;  // "48000 Hz / 2 ch"
  std::string kind;    // "microphone", "process-loopback", "endpoint-loopback"
  bool speakers = false;
  std::optional<FallbackReason> fallback;
  bool operator==(const SourceInfo&) const = default;
};

using StartResult = std::expected<SourceInfo, CaptureError>;

// One capture source per track, used by one caller at a time.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Blocks until the capture thread has opened its source or failed.
  virtual StartResult start_capture(std::shared_ptr<PacketSink> sink, std::shared_ptr<SourceEventSink> events) = 0;
  // The same start without blocking the caller: the run in progress is stopped by the new
  // thread before it opens anything, and `on_ready` is called once with the outcome, on the
  // capture thread (or at once when no thread could be made). The source must not be used
  // again until then.
  virtual void start_capture_then(std::shared_ptr<PacketSink> sink, std::shared_ptr<SourceEventSink> events,
                                  std::function<void(StartResult)> on_ready) = 0;
  virtual void stop_capture() = 0;
  virtual void set_device(DeviceChoice choice) = 0;
  virtual void set_target(SystemAudioTarget target) = 0;
};

class AudioPlatform {
 public:
  virtual ~AudioPlatform() = default;
  // "process-loopback" or "endpoint-loopback", probed once per process.
  virtual std::string system_audio_mode() = 0;
  // The same without blocking the caller on the probe: `on_mode` is called once, at once when
  // the mode is known, else on the probe's thread.
  virtual void system_audio_mode_then(std::function<void(std::string)> on_mode) = 0;
  virtual std::string system_audio_mode_for(bool endpoint_only) = 0;
  virtual std::unique_ptr<AudioSource> open_source(Track track, bool endpoint_only) = 0;
  // A new opener of meeting-window readers holding `mode` (0 for a recording's reader, 1 for
  // the tree dump); none where meeting windows cannot be read.
  virtual std::unique_ptr<speaker_tags::SpeakerTagsOpener> speaker_reader_opener(std::uint8_t mode) {
    (void)mode;
    return nullptr;
  }
};

// Adapters of the non-blocking forms for plain threads and for the shared runtime.
std::future<StartResult> start_capture_async(AudioSource& source, std::shared_ptr<PacketSink> sink,
                                             std::shared_ptr<SourceEventSink> events);
rt::Task<StartResult> start_capture_task(AudioSource& source, std::shared_ptr<PacketSink> sink,
                                         std::shared_ptr<SourceEventSink> events);
std::future<std::string> system_audio_mode_async(AudioPlatform& platform);
rt::Task<std::string> system_audio_mode_task(AudioPlatform& platform);

}  // namespace vornu

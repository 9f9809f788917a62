#pragma once
// Opening the audio source of one track: the stream, the computer-audio choice with its
// fallbacks, and the capture errors with their texts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio/capture_source.hpp"
#include "core/base/track.hpp"
#include "platform/audio/audio_system.hpp"

namespace vornu::capture {

namespace pa = vornu::platform::audio;

inline constexpr std::string_view log_target = "vornu_capture::windows";

// A failure of the audio calls, before it becomes a CaptureError.
struct AudioFailure {
  enum class Kind : std::uint8_t { Hresult, IncompatibleFormat, WrongLength, StringConversion, Message };
  Kind kind = Kind::Hresult;
  std::uint32_t hresult = 0;
  std::uint64_t got = 0, expected = 0;
  std::string message;

  static AudioFailure from(pa::Hresult h) { return {Kind::Hresult, h.value, 0, 0, {}}; }
  static AudioFailure null_object() { return from(pa::Hresult{0}); }
  static AudioFailure incompatible_format() { return {Kind::IncompatibleFormat, 0, 0, 0, {}}; }
  static AudioFailure wrong_length(std::uint64_t got, std::uint64_t expected) {
    return {Kind::WrongLength, 0, got, expected, {}};
  }
  static AudioFailure string_conversion(std::string text) { return {Kind::StringConversion, 0, 0, 0, std::move(text)}; }
  static AudioFailure text(std::string message) { return {Kind::Message, 0, 0, 0, std::move(message)}; }
};

template <class T>
using Opened = std::expected<T, AudioFailure>;

CaptureError capture_error_from(const AudioFailure& failure);
std::string capture_error_text(const AudioFailure& failure);
// "HRESULT 0x8007000E"
std::string hresult_text(std::uint32_t hresult);

// Takes the object out of a call result; a success without an object fails with HRESULT 0.
template <class T>
Opened<std::unique_ptr<T>> need(pa::Result<std::unique_ptr<T>> r) {
  if (!r) return std::unexpected(AudioFailure::from(r.error()));
  if (!*r) return std::unexpected(AudioFailure::null_object());
  return std::move(*r);
}

// Undoes a successful thread_initialize when the thread's audio work ends.
class ThreadUninit {
 public:
  explicit ThreadUninit(pa::AudioSystem& audio) : audio_(audio) {}
  ~ThreadUninit() { audio_.thread_uninitialize(); }
  ThreadUninit(const ThreadUninit&) = delete;
  ThreadUninit& operator=(const ThreadUninit&) = delete;

 private:
  pa::AudioSystem& audio_;
};

enum class SourceKind : std::uint8_t { Microphone = 0, ProcessLoopback = 1, EndpointLoopback = 2 };
std::string_view source_kind_label(SourceKind kind);

struct CaptureStats {
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;
  std::uint64_t silent = 0;
  std::uint64_t discontinuities = 0;
  std::uint64_t timestamp_errors = 0;
  std::uint64_t timestamp_jumps = 0;
  double timestamp_jump_sum = 0.0;
  std::uint64_t index_jumps = 0;
  double max_interval = 0.0;
  std::optional<std::pair<MonoTime, std::uint64_t>> first_packet;
  std::optional<std::pair<MonoTime, std::uint64_t>> last_packet;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> expected_next;  // QPC (100 ns), device frames
};

struct CaptureStream {
  std::unique_ptr<pa::AudioClient> client;
  std::unique_ptr<pa::CaptureClient> capture;
  std::shared_ptr<pa::Event> event;
  std::uint64_t bytes_per_frame = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> chosen_output_id;
  std::optional<std::string> default_output_at_open;
  bool used_default = false;
  bool speakers = false;
  SourceKind kind = SourceKind::Microphone;
  std::size_t read_capacity = 0;  // bytes: the largest packet size announced so far
  CaptureStats stats;

  CaptureStream() = default;
  CaptureStream(CaptureStream&&) = default;
  CaptureStream& operator=(CaptureStream&&) = default;
  ~CaptureStream();  // releases the capture client before the client
};

// "48000 Hz / 2 ch"
std::string format_text(std::uint32_t rate, std::uint16_t channels);

struct OpenedSource {
  CaptureStream stream;
  std::optional<FallbackReason> fallback;
};

Opened<OpenedSource> open_capture_source(pa::AudioSystem& audio, Track track, bool endpoint_only,
                                         const DeviceChoice& device, const SystemAudioTarget& target);
Opened<CaptureStream> open_stream(pa::AudioSystem& audio, SourceKind kind, std::optional<std::string> endpoint_id,
                                  std::optional<std::uint32_t> target_pid);
void close_stream(CaptureStream& stream);
// Activates the endpoint's client into the stream; the float format to open it with.
Opened<pa::WaveFormat> activate_client(pa::Endpoint& endpoint, CaptureStream& s);
// Initialise, event, capture client, start: the part every kind of stream shares.
Opened<CaptureStream> finish_stream(pa::AudioSystem& audio, CaptureStream s, const pa::WaveFormat& format,
                                    bool loopback);
bool default_output_is_speakers(pa::AudioSystem& audio);

// The endpoint with that id when its data flow is `flow` and it is active.
Opened<std::unique_ptr<pa::Endpoint>> find_active_endpoint(pa::DeviceEnumerator& enumerator, std::string_view id,
                                                           pa::DataFlow flow);
// The id of an endpoint, converted strictly from UTF-16.
Opened<std::string> endpoint_id(pa::Endpoint& endpoint);
// The id of the default endpoint of a flow (console role).
Opened<std::string> default_endpoint_id(pa::DeviceEnumerator& enumerator, pa::DataFlow flow);
// The 32-bit float format opened for a mix format, or the incompatible-format failure.
Opened<pa::WaveFormat> float_format_for(const pa::WaveFormat& mix);
// Waits, on the calling thread and without a time limit, for a process-loopback activation.
Opened<std::unique_ptr<pa::AudioClient>> activate_process_loopback(pa::AudioSystem& audio,
                                                                   const pa::ProcessLoopbackParams& params);

}  // namespace vornu::capture

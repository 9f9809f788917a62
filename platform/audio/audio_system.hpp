#pragma once
// The audio system as the capture layer sees it: endpoints, shared event-driven streams, process
// loopback, audio sessions, the process table, events and the high-resolution clock. Shaped after
// what the capture layer uses of the Windows audio stack and nothing more, so that a Windows
// backend and the simulated one here can both stand behind it. Every call reports success or an
// HRESULT-style code; a call that succeeds with a null object is the caller's "HRESULT 0" case.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornu::platform::audio {

// A status code in the HRESULT layout: the top bit marks a failure.
struct Hresult {
  std::uint32_t value = 0;
  constexpr bool failed() const { return (value & 0x8000'0000u) != 0; }
  constexpr bool operator==(const Hresult&) const = default;
};

namespace hr {
inline constexpr Hresult ok{0x0000'0000};
inline constexpr Hresult fail{0x8000'4005};                // generic failure
inline constexpr Hresult no_interface{0x8000'4002};
inline constexpr Hresult pointer{0x8000'4003};
inline constexpr Hresult access_denied{0x8007'0005};       // what privacy settings give
inline constexpr Hresult out_of_memory{0x8007'000E};
inline constexpr Hresult invalid_arg{0x8007'0057};
inline constexpr Hresult not_found{0x8007'0490};           // no such element
inline constexpr Hresult changed_mode{0x8001'0106};        // per-thread init already done differently
inline constexpr Hresult not_initialized{0x8889'0001};
inline constexpr Hresult already_initialized{0x8889'0002};
inline constexpr Hresult device_invalidated{0x8889'0004};
inline constexpr Hresult not_running{0x8889'0005};
inline constexpr Hresult unsupported_format{0x8889'0008};
inline constexpr Hresult service_not_running{0x8889'0010};
inline constexpr Hresult buffer_error{0x8889'0018};
}  // namespace hr

template <class T>
using Result = std::expected<T, Hresult>;

using MonoTime = std::chrono::steady_clock::time_point;

enum class DataFlow : std::uint8_t { Render = 0, Capture = 1 };
enum class Role : std::uint8_t { Console = 0, Multimedia = 1, Communications = 2 };

// Endpoint states, usable as a mask.
namespace device_state {
inline constexpr std::uint32_t active = 0x1;
inline constexpr std::uint32_t disabled = 0x2;
inline constexpr std::uint32_t not_present = 0x4;
inline constexpr std::uint32_t unplugged = 0x8;
inline constexpr std::uint32_t all = 0xF;
}  // namespace device_state

enum class FormFactor : std::uint32_t {
  RemoteNetworkDevice = 0, Speakers = 1, LineLevel = 2, Headphones = 3, Microphone = 4, Headset = 5,
  Handset = 6, UnknownDigitalPassthrough = 7, Spdif = 8, DigitalAudioDisplayDevice = 9, Unknown = 10
};

namespace format_tag {
inline constexpr std::uint16_t pcm = 0x0001;
inline constexpr std::uint16_t ieee_float = 0x0003;
inline constexpr std::uint16_t extensible = 0xFFFE;
}  // namespace format_tag

enum class SubFormat : std::uint8_t { None = 0, Pcm = 1, IeeeFloat = 2 };

// A wave format; the extensible fields count only when the tag is `extensible`.
struct WaveFormat {
  std::uint16_t tag = format_tag::extensible;
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint32_t avg_bytes_per_sec = 384000;
  std::uint16_t block_align = 8;
  std::uint16_t bits_per_sample = 32;
  std::uint16_t extension_size = 22;
  std::uint16_t valid_bits = 32;
  std::uint32_t channel_mask = 3;
  SubFormat sub_format = SubFormat::IeeeFloat;
  bool operator==(const WaveFormat&) const = default;
};

enum class ShareMode : std::uint8_t { Shared = 0, Exclusive = 1 };

namespace stream_flags {
inline constexpr std::uint32_t loopback = 0x0002'0000;
inline constexpr std::uint32_t event_callback = 0x0004'0000;
inline constexpr std::uint32_t src_default_quality = 0x0800'0000;
inline constexpr std::uint32_t auto_convert_pcm = 0x8000'0000;
}  // namespace stream_flags

namespace buffer_flags {
inline constexpr std::uint32_t data_discontinuity = 0x1;
inline constexpr std::uint32_t silent = 0x2;
inline constexpr std::uint32_t timestamp_error = 0x4;
}  // namespace buffer_flags

// An auto-reset event: a `set` while nobody waits is remembered until the next wait.
class Event {
 public:
  virtual ~Event() = default;
  virtual void set() = 0;
  // True when signalled, false when the timeout passed first.
  virtual bool wait(std::chrono::nanoseconds timeout) = 0;
};

// One packet as the device hands it out; `data` stays valid until `release_buffer`.
struct PacketView {
  const std::byte* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t device_position = 0;  // frames
  std::uint64_t qpc_position = 0;     // 100-nanosecond units
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  virtual Result<std::uint32_t> next_packet_size() = 0;
  virtual Result<PacketView> get_buffer() = 0;
  virtual Hresult release_buffer(std::uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual Result<WaveFormat> mix_format() = 0;
  virtual Hresult initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                             std::int64_t periodicity, const WaveFormat& format) = 0;
  virtual Hresult set_event_handle(std::shared_ptr<Event> event) = 0;
  virtual Result<std::unique_ptr<CaptureClient>> capture_client() = 0;
  virtual Hresult start() = 0;
  virtual Hresult stop() = 0;
};

enum class SessionState : std::uint8_t { Inactive = 0, Active = 1, Expired = 2 };

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual Result<SessionState> state() = 0;
  virtual Result<std::uint32_t> process_id() = 0;  // 0 for the system sounds session
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual Result<std::uint32_t> session_count() = 0;
  virtual Result<std::unique_ptr<AudioSession>> session(std::uint32_t index) = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Result<std::u16string> id() = 0;
  virtual Result<DataFlow> data_flow() = 0;
  virtual Result<std::uint32_t> state() = 0;
  virtual Result<std::u16string> friendly_name() = 0;
  virtual Result<FormFactor> form_factor() = 0;
  virtual Result<std::unique_ptr<AudioClient>> activate_audio_client() = 0;
  virtual Result<std::unique_ptr<SessionManager>> activate_session_manager() = 0;
};

class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual Result<std::uint32_t> count() = 0;
  virtual Result<std::unique_ptr<Endpoint>> item(std::uint32_t index) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual Result<std::unique_ptr<Endpoint>> default_endpoint(DataFlow flow, Role role) = 0;
  virtual Result<std::unique_ptr<Endpoint>> endpoint(std::u16string_view id) = 0;
  virtual Result<std::unique_ptr<EndpointCollection>> endpoints(DataFlow flow, std::uint32_t state_mask) = 0;
};

enum class LoopbackMode : std::uint8_t { IncludeTargetProcessTree = 0, ExcludeTargetProcessTree = 1 };

struct ProcessLoopbackParams {
  std::uint32_t target_pid = 0;
  LoopbackMode mode = LoopbackMode::ExcludeTargetProcessTree;
  bool operator==(const ProcessLoopbackParams&) const = default;
};

// Called once, on any thread, when an activation completes: the call's result and the object.
using ActivationHandler = std::function<void(Result<std::unique_ptr<AudioClient>>)>;

// One row of a process snapshot; the name may hold a NUL and more than 260 units, as a raw
// fixed-size field would.
struct ProcessRow {
  std::u16string exe_file;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Per-thread set-up before any other call on that thread, and its undoing.
  virtual Hresult thread_initialize() = 0;
  virtual void thread_uninitialize() = 0;

  virtual Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() = 0;
  // Starts the activation of a process-loopback client; `done` runs once when it completes.
  virtual void activate_process_loopback(const ProcessLoopbackParams& params, ActivationHandler done) = 0;
  virtual Result<std::shared_ptr<Event>> create_event() = 0;

  // The high-resolution monotonic clock, and sleeping by it.
  virtual MonoTime now() = 0;
  // The instant on that clock of a packet's QPC position (100-nanosecond units). The positions
  // count from the clock's own origin, as QueryPerformanceCounter and the steady clock do on
  // Windows; a system whose clock starts elsewhere says so here.
  virtual MonoTime qpc_instant(std::uint64_t qpc_position) {
    return MonoTime{std::chrono::nanoseconds(static_cast<std::int64_t>(qpc_position) * 100)};
  }
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;

  virtual std::uint32_t current_process_id() = 0;
  // None when the snapshot cannot be taken.
  virtual std::optional<std::vector<ProcessRow>> process_snapshot() = 0;
};

}  // namespace vornu::platform::audio

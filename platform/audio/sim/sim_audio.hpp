#pragma once
// A simulated audio system behind the AudioSystem interface: endpoints that a test (or a JSON
// description) declares, each with a signal delivered in 10 ms packets from the device's own
// clock, audio sessions, a process table, process loopback, and faults that a test scripts.
// Time runs `speed` times faster than the steady clock, so tests never sleep through real audio.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_system.hpp"

namespace vornu::platform::audio::sim {

// What a device plays or hears.
struct Signal {
  enum class Kind : std::uint8_t { Silence, Tone, Noise, Samples } kind = Kind::Silence;
  double frequency = 440.0;
  double level_db = -20.0;          // peak amplitude of a tone, RMS of noise, in dB of full scale
  std::vector<float> samples;       // Samples: interleaved, looped
  std::uint16_t sample_channels = 1;

  static Signal silence() { return {}; }
  static Signal tone(double frequency, double level_db);
  static Signal noise(double level_db);
  static Signal looped(std::vector<float> interleaved, std::uint16_t channels);
  // Reads a PCM (16, 24, 32 bit) or 32-bit float WAV file.
  static std::expected<Signal, std::string> wav_file(const std::string& path);
};

struct EndpointSpec {
  std::string id;                            // UTF-8; the usual case
  std::optional<std::u16string> raw_id;      // overrides `id` as reported, e.g. with a lone surrogate
  std::optional<std::string> name = "";      // none: the friendly name cannot be read
  DataFlow flow = DataFlow::Capture;
  std::uint32_t state = device_state::active;
  std::optional<FormFactor> form_factor;     // none: cannot be read
  WaveFormat mix_format{};
  Signal signal{};
};

// The usual device: a 48 kHz stereo float mix format, a microphone when it captures and
// headphones when it renders.
inline EndpointSpec stereo_device(std::string id, std::string name, DataFlow flow, Signal signal) {
  EndpointSpec e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.flow = flow;
  e.form_factor = flow == DataFlow::Capture ? FormFactor::Microphone : FormFactor::Headphones;
  e.signal = std::move(signal);
  return e;
}

// The calls a fault can be attached to.
enum class Call : std::uint8_t {
  ThreadInitialize, CreateEnumerator, CreateEvent, DefaultEndpoint, GetDevice, EnumEndpoints,
  CollectionCount, CollectionItem, EndpointId, EndpointDataFlow, EndpointState, FriendlyName,
  FormFactor, ActivateAudioClient, ActivateSessionManager, SessionCount, GetSession, SessionState,
  SessionProcessId, MixFormat, Initialize, SetEventHandle, GetService, Start, NextPacketSize,
  GetBuffer, ReleaseBuffer, ProcessLoopbackActivation, ProcessSnapshot
};

struct Fault {
  enum class Kind : std::uint8_t { Fail, NullObject, Throw } kind = Kind::Fail;
  Hresult code = hr::fail;
  int times = -1;          // how many calls it hits; -1 for every call
  std::string endpoint;    // only calls about this endpoint id (UTF-8); empty for any
};

// Changes applied to the next packets of the streams on one endpoint (or the process-loopback
// streams, endpoint id empty).
struct PacketScript {
  std::uint32_t flags = 0;
  int count = 1;
  bool empty = false;           // the packet reports frames but hands out 0
  bool oversized = false;       // more frames handed out than announced
  std::int64_t qpc_offset = 0;  // added to the QPC position, 100 ns units
  std::vector<std::pair<std::size_t, float>> samples;  // sample index, value written over
};

struct SessionSpec {
  std::uint32_t pid = 0;
  SessionState state = SessionState::Active;
  bool unreadable = false;  // its state cannot be read
};

struct InitializeRecord {
  std::string endpoint;  // empty for process loopback
  std::uint32_t stream_flags = 0;
  WaveFormat format{};
};

class SimAudioSystem final : public AudioSystem {
 public:
  explicit SimAudioSystem(double speed = 1.0);
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // A whole system from its JSON description (see README in this folder); its "script" runs
  // from the moment of the call.
  static std::expected<std::shared_ptr<SimAudioSystem>, std::string> from_json(const nlohmann::json& j);
  static std::expected<std::shared_ptr<SimAudioSystem>, std::string> from_json_file(const std::string& path);

  // Devices.
  // Adds an endpoint, or replaces one of the same id (its running streams are invalidated).
  void add_endpoint(EndpointSpec spec, bool make_default = false);
  void set_endpoint_state(const std::string& id, std::uint32_t state);  // leaving active invalidates streams
  void remove_endpoint(const std::string& id);  // gone from the system altogether
  void set_default(DataFlow flow, std::optional<std::string> id);
  void set_signal(const std::string& id, Signal signal);
  void set_friendly_name(const std::string& id, std::optional<std::string> name);
  void invalidate_streams(const std::string& id);
  // A paused device delivers no packets (its clock runs on; nothing piles up): the packets
  // captured from the instant of the pause to that of the resume never come.
  void set_paused(const std::string& id, bool paused);
  // The device loses what it would capture from `from` (simulated) for `length`, the next
  // packet reporting a discontinuity: a device gap fixed on the device's own clock, however
  // late the timeline or a reader runs.
  void lose_capture(const std::string& id, MonoTime from, std::chrono::nanoseconds length);
  void set_privacy_block(bool on);  // capture endpoints refuse with access denied
  // The next read of a stream on the endpoint ("" for process loopback) is held up `d`
  // (simulated) before it reaches the device, as the read of a capture thread that gets no
  // processor is; the device captures on meanwhile and loses nothing within its one second.
  void stall_reads(const std::string& id, std::chrono::nanoseconds d);

  // Faults and packet scripts.
  void set_fault(Call call, Fault fault);
  void clear_faults();
  void script_packets(const std::string& endpoint, PacketScript script);

  // Process loopback: unavailable means refused with `refusal`.
  void set_process_loopback(bool available, Hresult refusal = hr::not_found);
  void set_process_loopback_signal(Signal signal);
  void hold_activations(bool hold);  // held activations complete only when released
  std::vector<ProcessLoopbackParams> activations() const;

  // Processes and sessions.
  void set_own_pid(std::uint32_t pid);
  void set_processes(std::vector<ProcessRow> rows);
  void set_sessions(const std::string& endpoint, std::vector<SessionSpec> sessions);

  // Runs `action` on the simulator's timeline thread once `after` (simulated) has passed.
  void schedule(std::chrono::nanoseconds after, std::function<void(SimAudioSystem&)> action);

  // Observing.
  int started_streams(const std::string& endpoint) const;  // streams running now; "" for process loopback
  std::vector<InitializeRecord> initializations() const;
  int thread_initializations() const;
  int thread_uninitializations() const;
  // The simulated instants of every call of `call` from now on (recording starts with the first ask).
  void record_calls(Call call);
  std::vector<MonoTime> recorded_calls(Call call) const;
  // The longest the system's lock was held at once since the last call, in CPU time of the
  // holder (the first call starts measuring): the longest any call kept every other stream's
  // reads waiting, save what scheduling adds.
  std::chrono::nanoseconds longest_lock_hold();
  // From the call on, every event wait adds the CPU time its thread spent inside it (taking the
  // lock, the checks, the sleep and waking); each wait reads the thread's CPU clock twice.
  void time_event_waits();
  struct WaitCost {
    std::chrono::nanoseconds cpu{};
    std::uint64_t waits = 0;
  };
  WaitCost event_wait_cost() const;
  double speed() const { return speed_; }

  // AudioSystem.
  Hresult thread_initialize() override;
  void thread_uninitialize() override;
  Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;
  void activate_process_loopback(const ProcessLoopbackParams& params, ActivationHandler done) override;
  Result<std::shared_ptr<Event>> create_event() override;
  MonoTime now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  std::uint32_t current_process_id() override;
  std::optional<std::vector<ProcessRow>> process_snapshot() override;

  struct Core;

 private:
  double speed_;
  std::shared_ptr<Core> core_;
};

}  // namespace vornu::platform::audio::sim

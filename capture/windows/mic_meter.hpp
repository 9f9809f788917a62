#pragma once
// Level meters for the set-up pages, and the device lists.
#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/audio/audio_system.hpp"

namespace vornu::capture {

namespace pa = vornu::platform::audio;

inline constexpr std::string_view meter_log_target = "vornu_capture::windows::mic_meter";
// How long a start waits for the meter thread's first message, on the audio system's clock.
inline constexpr std::chrono::seconds meter_start_limit{10};
inline constexpr std::string_view meter_start_timed_out = "the audio device did not answer within 10 s";
inline constexpr std::string_view meter_start_stopped = "the meter was stopped while it started";

struct MeterComputerAudio {
  bool operator==(const MeterComputerAudio&) const = default;
};
struct MeterDefaultMicrophone {
  bool operator==(const MeterDefaultMicrophone&) const = default;
};
struct MeterMicrophone {
  std::string endpoint_id;
  bool operator==(const MeterMicrophone&) const = default;
};
using MeterSource = std::variant<MeterComputerAudio, MeterDefaultMicrophone, MeterMicrophone>;

struct MeterShared {
  std::mutex last_read_mutex;
  MonoTime last_read;
  std::atomic<float> level{-90.0f};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};  // the thread has finished its body
};

struct RunningMeter {
  std::string name;
  MeterSource source;
  std::shared_ptr<MeterShared> shared;
  std::thread thread;
};

// The content of the shared `Meter` and `SystemAudioMeter` states.
class MeterSlot {
 public:
  explicit MeterSlot(std::shared_ptr<pa::AudioSystem> audio) : audio_(std::move(audio)) {}
  ~MeterSlot();
  MeterSlot(const MeterSlot&) = delete;
  MeterSlot& operator=(const MeterSlot&) = delete;

 private:
  friend std::expected<std::string, std::string> start_meter(MeterSlot&, const MeterSource&, bool);
  friend float meter_level(MeterSlot&);
  friend void stop_meter(MeterSlot&);
  std::shared_ptr<pa::AudioSystem> audio_;
  std::mutex mutex_;
  std::optional<RunningMeter> running_;
  std::shared_ptr<MeterShared> starting_;  // under mutex_: the meter a start is opening
  std::mutex start_lock_;
};

// Blocks until the meter thread has opened its device or failed; the name or an error text.
std::expected<std::string, std::string> start_meter(MeterSlot& slot, const MeterSource& source, bool reuse);
// The same on a helper thread, so that the caller's thread never waits on the device.
std::future<std::expected<std::string, std::string>> start_meter_async(std::shared_ptr<MeterSlot> slot,
                                                                       MeterSource source, bool reuse);
rt::Task<std::expected<std::string, std::string>> start_meter_task(std::shared_ptr<MeterSlot> slot,
                                                                   MeterSource source, bool reuse);
// From 0 (-60 dB and below) to 1 (full scale): the loudest packet since the last read.
float meter_level(MeterSlot& slot);
// Takes the running meter out of the slot and stops it.
void stop_meter(MeterSlot& slot);
void stop_running_meter(RunningMeter meter);

// The level of one packet in dB of full scale: RMS of the samples, NaN and infinity as 0,
// at least -90; -90 for an empty, all-zero or silent packet.
float packet_level_db(std::span<const float> samples, bool silent);
// clamp((dB + 60) / 60, 0, 1); NaN reads as 0.
float level_scale(float db);

struct DeviceEntry {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const DeviceEntry&) const = default;
};

using DeviceList = std::expected<std::vector<DeviceEntry>, std::string>;

DeviceList list_output_devices(std::shared_ptr<pa::AudioSystem> audio);
DeviceList list_mic_devices(std::shared_ptr<pa::AudioSystem> audio);
std::expected<std::string, std::string> default_output_name(std::shared_ptr<pa::AudioSystem> audio);
// The same calls without waiting on the caller's thread.
std::future<DeviceList> list_output_devices_async(std::shared_ptr<pa::AudioSystem> audio);
std::future<DeviceList> list_mic_devices_async(std::shared_ptr<pa::AudioSystem> audio);
std::future<std::expected<std::string, std::string>> default_output_name_async(std::shared_ptr<pa::AudioSystem> audio);
rt::Task<DeviceList> list_output_devices_task(std::shared_ptr<pa::AudioSystem> audio);
rt::Task<DeviceList> list_mic_devices_task(std::shared_ptr<pa::AudioSystem> audio);
rt::Task<std::expected<std::string, std::string>> default_output_name_task(std::shared_ptr<pa::AudioSystem> audio);

}  // namespace vornu::capture

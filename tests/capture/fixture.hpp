/*
 * Sets up a simulated audio system with one default microphone and one default pair of speakers,
 * and collects what capture threads deliver. A test changes `sys`, starts a source with `sink` and
 * `events`, and polls their getters until the expected state appears. Packets and events arrive on
 * the capture thread while the test thread reads, so both recorders guard their state with a mutex
 * and hand out copies.
 */
#pragma once
// A simulated audio system running 20 times faster than real time, and recording sinks.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/windows/thread.hpp"
#include "core/audio/capture_source.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "support/log_capture.hpp"
#include "support/eventually.hpp"

namespace vornu::testing {

namespace pa = vornu::platform::audio;
namespace sim = vornu::platform::audio::sim;
using namespace std::chrono_literals;

inline constexpr double test_speed = 20.0;

// Samples are 4-byte floats, so mono at 48000 Hz gives a block of 4 bytes and 192000 bytes per
// second. The mask sets one low bit per channel, 3 for stereo; `channels` must stay below 32 for
// the shift to be defined.
inline pa::WaveFormat float_format(std::uint16_t channels, std::uint32_t rate) {
  pa::WaveFormat f;
  f.channels = channels;
  f.sample_rate = rate;
  f.block_align = std::uint16_t(4 * channels);
  f.avg_bytes_per_sec = f.block_align * rate;
  f.channel_mask = (1u << channels) - 1;
  return f;
}

// Mono unless asked otherwise, so tests can give a second microphone two channels and recognise it
// by its format. The tone keeps ordinary packets from being all zeros.
inline sim::EndpointSpec mic(std::string id, std::string name = "Microphone", std::uint16_t channels = 1) {
  sim::EndpointSpec e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.flow = pa::DataFlow::Capture;
  e.form_factor = pa::FormFactor::Microphone;
  e.mix_format = float_format(channels, 48000);
  e.signal = sim::Signal::tone(440, -6);
  return e;
}

inline sim::EndpointSpec output(std::string id, std::string name = "Speakers",
                                pa::FormFactor ff = pa::FormFactor::Speakers) {
  sim::EndpointSpec e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.flow = pa::DataFlow::Render;
  e.form_factor = ff;
  e.mix_format = float_format(2, 48000);
  e.signal = sim::Signal::tone(1000, -12);
  return e;
}

// Counts add up over the whole run, but rate, channels and thread names are those of the latest
// packet, which is how a test sees that a reopened stream has taken over.
class RecordingSink final : public PacketSink {
 public:
  void on_packet(AudioPacket packet, MonoTime) override {
    std::lock_guard l(m_);
    ++count_;
    rate_ = packet.sample_rate;
    channels_ = packet.channels;
    // Both names must be read inside this call, because they belong to the thread that delivers
    // the packet.
    thread_name_ = capture::current_thread_name();
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    os_thread_name_ = os_name;
    // Negative zero compares equal to zero, and a packet without samples counts as a zero packet
    // too.
    bool zero = true;
    for (float v : packet.samples) zero = zero && v == 0.0f;
    if (zero) ++zero_packets_;
    // Copied, because the packet's samples need not outlive this call; off by default so long runs
    // do not pile up audio.
    if (keep_) kept_.emplace_back(packet.samples.begin(), packet.samples.end());
  }
  int count() const { std::lock_guard l(m_); return count_; }
  int zero_packets() const { std::lock_guard l(m_); return zero_packets_; }
  std::uint32_t rate() const { std::lock_guard l(m_); return rate_; }
  std::uint16_t channels() const { std::lock_guard l(m_); return channels_; }
  std::string thread_name() const { std::lock_guard l(m_); return thread_name_; }
  std::string os_thread_name() const { std::lock_guard l(m_); return os_thread_name_; }
  void keep(bool on) { std::lock_guard l(m_); keep_ = on; }
  std::vector<std::vector<float>> kept() const { std::lock_guard l(m_); return kept_; }

 private:
  // Each getter locks for itself, so values from two getters may belong to different packets.
  mutable std::mutex m_;
  int count_ = 0, zero_packets_ = 0;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::string thread_name_, os_thread_name_;
  bool keep_ = false;
  std::vector<std::vector<float>> kept_;
};

class RecordingEvents final : public SourceEventSink {
 public:
  void on_event(SourceEvent e) override {
    std::lock_guard l(m_);
    events_.push_back(source_event_text(e));
  }
  std::vector<std::string> events() const { std::lock_guard l(m_); return events_; }
  int count(const std::string& text) const {
    std::lock_guard l(m_);
    int n = 0;
    // The whole text must match: each equal event adds one, and a "Lost" with another reason adds
    // nothing.
    for (auto& e : events_) n += e == text;
    return n;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

// One simulated system with a default microphone and default speakers.
class SimFixture : public ::testing::Test {
 protected:
  // The `true` makes each endpoint the default of its direction, so a source can be started
  // without choosing a device.
  explicit SimFixture(double speed = test_speed) : sys(std::make_shared<sim::SimAudioSystem>(speed)) {
    sys->add_endpoint(mic("mic-1", "Built-in Microphone"), true);
    sys->add_endpoint(output("out-1", "Speakers (Realtek)"), true);
    sys->set_own_pid(1000);
  }

  std::shared_ptr<sim::SimAudioSystem> sys;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  LogCapture logs;
};

}  // namespace vornu::testing

/*
 * Gives recorder tests a complete recorder whose audio and clock are simulated while its session
 * folders, HTTP transport and runtime are real. Construction prepares the temporary folder and two
 * noise devices, but no recorder: a derived fixture calls make_recorder once it knows the
 * service's address. Tests then drive the recorder's tasks through run and inspect its status,
 * files and logs. Teardown lets uploads settle, then drops the recorder, stops the runtime and
 * deletes the folder, in that order.
 */
#pragma once
// A recorder over the simulated audio system (faster than real time), real session folders
// and the stand-in service, on a runtime of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "capture/windows/audio_platform.hpp"
#include "core/api/client.hpp"
#include "core/net/transport.hpp"
#include "core/recorder/recorder.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/audio/sim/sim_clock.hpp"
#include "platform/folder_links.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"

namespace vornu::testing {

namespace pa = vornu::platform::audio;
namespace sim = vornu::platform::audio::sim;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using sim::SimClock;

class TestPrefs final : public RecorderPrefs {
 public:
  // Atomic, because a test may change these while the recorder reads them on the runtime's
  // threads. The preferences without a field here are fixed for every test.
  std::atomic<bool> consent{true}, keep{false}, tags{false};
  std::atomic<double> lag{0.0};
  bool consent_ok() const override { return consent; }
  bool keep_originals() const override { return keep; }
  bool speaker_tags_enabled() const override { return tags; }
  bool speaker_tags_debug() const override { return false; }
  double speaker_tags_lag_sec() const override { return lag; }
  std::optional<std::string> mic_device_id() const override { return std::nullopt; }
  SystemAudioTarget system_audio_source() const override { return SystemAudioNone{}; }
  bool muted_talk_alert() const override { return true; }
};

inline pa::WaveFormat float_format(std::uint16_t channels, std::uint32_t rate) {
  pa::WaveFormat f;
  f.channels = channels;
  f.sample_rate = rate;
  // Samples are 4-byte floats. Two channels at 48000 Hz give a block of 8 bytes, 384000 bytes per
  // second and the mask 0b11. The mask's shift is defined only for fewer than 32 channels.
  f.block_align = std::uint16_t(4 * channels);
  f.avg_bytes_per_sec = f.block_align * rate;
  f.channel_mask = (1u << channels) - 1;
  return f;
}

inline sim::EndpointSpec sim_mic(std::string id, sim::Signal signal, std::uint16_t channels = 2) {
  sim::EndpointSpec e;
  e.id = std::move(id);
  e.name = "Microphone";
  e.flow = pa::DataFlow::Capture;
  e.form_factor = pa::FormFactor::Microphone;
  e.mix_format = float_format(channels, 48000);
  e.signal = std::move(signal);
  return e;
}

inline sim::EndpointSpec sim_output(std::string id, sim::Signal signal) {
  return sim::stereo_device(std::move(id), "Headphones", pa::DataFlow::Render, std::move(signal));
}

inline constexpr const char* test_api_key = "vk_recorder_test_key";

class RecorderFixture : public ::testing::Test {
 protected:
  // The speed is simulated time per real time: at the default 20, a one-second chunk fills in
  // about 50 ms. Tests that depend on real thread delays pass 1.0.
  explicit RecorderFixture(double speed = 20.0) : sys(std::make_shared<sim::SimAudioSystem>(speed)) {
    static std::atomic<int> counter{0};
    // Process id, counter and random number together keep folders apart between fixtures in one
    // process, test processes running side by side, and leftovers of an earlier run.
    root = stdfs::temp_directory_path() / ("vornu-rec-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter++) + "-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(root / "recordings");
    sys->set_own_pid(1000);
    sys->set_process_loopback(false);
    sys->add_endpoint(sim_mic("mic-1", sim::Signal::noise(-30)), true);
    sys->add_endpoint(sim_output("out-1", sim::Signal::noise(-24)), true);
  }
  ~RecorderFixture() override {
    // The logs and sessions are printed before anything is torn down, while the recorder can still
    // report its status.
    if (HasFailure())
      for (auto& l : logs.lines())
        if (l.level <= log::Level::Warn || l.message.find("recovery") != std::string::npos)
          std::cerr << "  log: " << l.target << " " << l.message << "\n";
    if (HasFailure() && recorder) {
      auto st = recorder_status(*recorder);
      std::vector<SessionSummary> all = st.sessions;
      if (st.current) all.push_back(*st.current);
      for (auto& e : all) {
        std::cerr << "  session " << e.id << " state " << int(e.state.kind) << " chunks " << e.chunks << " uploaded "
                  << e.uploaded << (e.state.failure ? " " + session_failure_fmt(*e.state.failure) : "") << "\n";
      }
    }
    // Uploads still in flight are let finish, so the runtime never cancels a request half-way
    // at the end of a test.
    if (recorder)
      eventually([&] {
        // The result of the wait is ignored: after 10 s teardown goes on even if something is
        // still busy.
        auto st = recorder_status(*recorder);
        return !st.recording && !st.finishing && !st.sending && !st.resuming;
      }, 10000ms);
    // The recorder holds a plain pointer to the runtime, so it is released before the runtime
    // shuts down.
    recorder.reset();
    runtime.shutdown();
    std::error_code ec;
    // A test may have taken away permissions on the root; the owner's are put back so that it can
    // be deleted. Errors go to ec because a destructor must not throw.
    stdfs::permissions(root, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(root, ec);
  }

  // Builds the recorder against `base` (the stand-in service).
  void make_recorder(const std::string& base, RecorderConfig config = {}) {
    // A failed assertion returns from this function only and leaves recorder as it was. A second
    // call replaces the recorder, store and clock but keeps the same folder and audio system.
    auto transport = net::make_beast_transport(runtime);
    ASSERT_TRUE(transport);
    credentials = std::make_shared<api::CredentialSource>(nullptr, std::string(test_api_key));
    api = std::make_shared<api::ApiClient>(api::default_client_config(base, "Windows 11", "TESTPC"), *transport,
                                           credentials);
    store = std::make_shared<SessionStore>(root / "recordings", platform::local_folder_links());
    clock = std::make_shared<SimClock>(sys);
    // The uploader's waits in test time.
    config.uploader.status_poll = 20ms;
    // These waits overwrite whatever the caller's config holds for them; its other settings, such
    // as chunk_seconds, pass through.
    config.uploader.retry_wait = 200ms;
    config.uploader.backoff = [](std::uint32_t) -> rt::Duration { return 20ms; };
    config.uploader.request_timeout = 5s;
    RecorderServices s;
    s.runtime = &runtime;
    s.api = api;
    s.store = store;
    // audio, uia and captions are read here, so a test that wants them must set them before
    // calling make_recorder.
    s.platform = capture::make_audio_platform(audio ? audio : sys, uia);
    s.prefs = prefs;
    s.clock = clock;
    s.captions = captions;
    recorder = Recorder::create(std::move(s), std::move(config));
  }

  // Blocks the test's thread until the task has finished, then returns its result.
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  stdfs::path session_dir(const std::string& id) const { return root / "recordings" / id; }

  // Members are destroyed in reverse order, so the log capture outlives the runtime and everything
  // that may still write to it.
  LogCapture logs;
  stdfs::path root;
  std::shared_ptr<sim::SimAudioSystem> sys;
  std::shared_ptr<pa::AudioSystem> audio;  // what the recorder captures from, when not `sys` itself
  std::shared_ptr<platform::uia::WindowSystem> uia;  // the meeting windows; none: no speaker reader
  std::shared_ptr<RecordingCaptions> captions;       // none: recordings without captions
  rt::Runtime runtime;
  std::shared_ptr<TestPrefs> prefs = std::make_shared<TestPrefs>();
  std::shared_ptr<api::CredentialSource> credentials;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<SimClock> clock;
  std::shared_ptr<Recorder> recorder;
};

}  // namespace vornu::testing

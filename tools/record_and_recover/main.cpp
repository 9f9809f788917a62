// One run of the recorder on a data folder: first the sending of recordings left there by an
// earlier run (which may have been killed at any instant), then, when asked, one recording of
// simulated audio that is stopped, uploaded and followed to the service's verdict.
//
//   record_and_recover --server URL --data DIR [--key KEY] [--record SECONDS] [--speed X]
//                      [--chunk SECONDS]
//   record_and_recover --program [--record SECONDS] [--chunk SECONDS]
//
// With --program the run is the whole program instead (program_run.cpp): its own start-up on
// the folders, credential store and stand-in audio system its environment names.
//
// Progress goes to stdout, one line per step, flushed at once, so a parent can act on it:
//   recovered <id> <outcome>   one line per stored session a recovery pass reported
//   recovery over              the stored sessions are dealt with
//   recording <id>             the recording is live
//   stopped <id>               the stop returned; uploads and the finish run on
//   finished <id> <state>      the session reached Done or Failed
// Log lines go to stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "capture/windows/audio_platform.hpp"
#include "core/api/client.hpp"
#include "core/base/log.hpp"
#include "core/net/transport.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/audio/sim/sim_clock.hpp"
#include "platform/folder_links.hpp"
#include "session_driver.hpp"
#include "support/fixed_prefs.hpp"

namespace {

using namespace vornu;
using namespace std::chrono_literals;
namespace sim = platform::audio::sim;
namespace pa = platform::audio;

class StderrLogger final : public log::Logger {
 public:
  bool log_enabled(log::Level level, std::string_view) const override { return level <= log::Level::Info; }
  void log_write(const log::Record& r) override {
    std::lock_guard lk(m_);
    std::fprintf(stderr, "%.*s %.*s %.*s\n", int(log::level_name(r.level).size()), log::level_name(r.level).data(),
                 int(r.target.size()), r.target.data(), int(r.message.size()), r.message.data());
  }
  void log_flush() override { std::fflush(stderr); }

 private:
  std::mutex m_;
};

using sim::SimClock;

sim::EndpointSpec endpoint(std::string id, pa::DataFlow flow, sim::Signal signal) {
  return sim::stereo_device(std::move(id), flow == pa::DataFlow::Capture ? "Microphone" : "Speakers", flow, std::move(signal));
}

int usage() {
  std::fprintf(stderr,
               "usage: record_and_recover --server URL --data DIR [--key KEY] [--record SECONDS] [--speed X] "
               "[--chunk SECONDS]\n"
               "       record_and_recover --program [--record SECONDS] [--chunk SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--program") return record_and_recover::run_program(argc - 1, argv + 1);
  std::string server, key = "vk_record_and_recover";
  std::filesystem::path data;
  double record_seconds = 0, speed = 20, chunk_seconds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--server") server = v;
    else if (a == "--data") data = v;
    else if (a == "--key") key = v;
    else if (a == "--record") record_seconds = std::strtod(v, nullptr);
    else if (a == "--speed") speed = std::strtod(v, nullptr);
    else if (a == "--chunk") chunk_seconds = std::strtod(v, nullptr);
    else return usage();
  }
  if (argc % 2 == 0 || server.empty() || data.empty() || !(record_seconds >= 0) || !(speed >= 1) ||
      !(chunk_seconds >= 0.1))
    return usage();
  log::install(std::make_shared<StderrLogger>(), log::Level::Info);

  auto audio = std::make_shared<sim::SimAudioSystem>(speed);
  audio->set_own_pid(1000);
  audio->set_process_loopback(false);
  // Noise on both tracks: no two chunks are alike.
  audio->add_endpoint(endpoint("mic-1", pa::DataFlow::Capture, sim::Signal::noise(-30)), true);
  audio->add_endpoint(endpoint("out-1", pa::DataFlow::Render, sim::Signal::noise(-24)), true);

  rt::Runtime runtime;
  auto transport = net::make_beast_transport(runtime);
  if (!transport) {
    std::fprintf(stderr, "no transport\n");
    return 1;
  }
  auto credentials = std::make_shared<api::CredentialSource>(nullptr, key);
  auto api = std::make_shared<api::ApiClient>(api::default_client_config(server, "Windows 11", "CRASHPC"), *transport,
                                              credentials);
  std::filesystem::create_directories(data / "recordings");
  auto store = std::make_shared<SessionStore>(data / "recordings", platform::local_folder_links());

  RecorderServices services;
  services.runtime = &runtime;
  services.api = api;
  services.store = store;
  services.platform = capture::make_audio_platform(audio);
  services.prefs = std::make_shared<testing::FixedRecorderPrefs>(false);
  services.clock = std::make_shared<SimClock>(audio);
  auto recorder = Recorder::create(std::move(services), record_and_recover::short_run_config(chunk_seconds));

  record_and_recover::recover_until_settled(runtime, recorder);
  record_and_recover::say("recovery over");
  int code = record_seconds > 0 ? record_and_recover::record_once(runtime, recorder, record_seconds) : 0;
  recorder.reset();
  runtime.shutdown();
  log::flush();
  return code;
}

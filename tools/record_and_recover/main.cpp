// One run of the recorder on a data folder: first the sending of recordings left there by an
// earlier run (which may have been killed at any instant), then, when asked, one recording of
// simulated audio that is stopped, uploaded and followed to the service's verdict.
//
//   record_and_recover --server URL --data DIR [--key KEY] [--record SECONDS] [--speed X]
//                      [--chunk SECONDS]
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
#include "support/fixed_prefs.hpp"
#include "platform/folder_links.hpp"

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

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<SessionState> state_of(Recorder& r, const std::string& id) {
  auto s = recorder_status(r);
  if (s.current && s.current->id == id) return s.current->state;
  for (auto& e : s.sessions)
    if (e.id == id) return e.state;
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr,
               "usage: record_and_recover --server URL --data DIR [--key KEY] [--record SECONDS] [--speed X] "
               "[--chunk SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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

  RecorderConfig config;
  config.chunk_seconds = chunk_seconds;
  config.uploader.chunk_samples = static_cast<std::uint64_t>(16000 * chunk_seconds);
  // Short waits: a run lasts seconds, not minutes.
  config.uploader.status_poll = 20ms;
  config.uploader.retry_wait = 200ms;
  config.uploader.backoff = [](std::uint32_t) -> rt::Duration { return 20ms; };
  config.uploader.request_timeout = 2s;
  RecorderServices services;
  services.runtime = &runtime;
  services.api = api;
  services.store = store;
  services.platform = capture::make_audio_platform(audio);
  services.prefs = std::make_shared<testing::FixedRecorderPrefs>(false);
  services.clock = std::make_shared<SimClock>(audio);
  auto recorder = Recorder::create(std::move(services), std::move(config));

  int code = 0;
  // Passes until no session is left that a later pass would take again.
  for (int pass = 0; pass < 10; ++pass) {
    auto outcomes = runtime.block_on(recover_sessions(recorder, true));
    bool again = false;
    for (auto& [id, o] : outcomes) {
      say("recovered " + id + " " + session_outcome_debug(o));
      again = again || (o.kind == SessionOutcome::Kind::Kept && o.failure && is_retried_kind(o.failure->kind));
    }
    if (!again) break;
  }
  say("recovery over");

  if (record_seconds > 0) {
    auto started = runtime.block_on(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
    if (started.kind != StartOutcome::Kind::Started) {
      std::fprintf(stderr, "the recording did not start%s%s\n", started.failure ? ": " : "",
                   started.failure ? started.failure->text.c_str() : "");
      code = 1;
    } else {
      const std::string id = started.session_id;
      say("recording " + id);
      const auto until = audio->now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::duration<double>(record_seconds));
      while (audio->now() < until) std::this_thread::sleep_for(2ms);
      runtime.block_on(stop_current_session(recorder, api::StopTrigger::Manual));
      say("stopped " + id);
      auto deadline = std::chrono::steady_clock::now() + 60s;
      std::optional<SessionState> st;
      while ((st = state_of(*recorder, id)) && st->busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      if (!st || st->kind != SessionState::Kind::Done) code = 1;
      say("finished " + id + " " +
          (!st                                       ? std::string("gone")
           : st->kind == SessionState::Kind::Done    ? std::string("done")
           : st->kind == SessionState::Kind::Failed  ? "failed " + session_failure_fmt(*st->failure)
                                                     : std::string("busy")));
    }
  }
  recorder.reset();
  runtime.shutdown();
  log::flush();
  return code;
}

// A short scripted meeting on this machine: the program's own start-up on the headless shell,
// its recorder and uploader over the stand-in audio system, against the stand-in service
// started here; then what the service received.
//
//   demo_meeting [SECONDS]     recorded seconds of the meeting (default 65; the audio runs 8x)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/app_main.hpp"
#include "app/lifecycle.hpp"
#include "app/login_item.hpp"
#include "app/state.hpp"
#include "core/net/transport.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/environment.hpp"
#include "platform/folder_links.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/registry.hpp"
#include "platform/shell/headless/headless.hpp"
#include "platform/ui_language.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"

namespace {

using namespace vornu;
using namespace std::chrono_literals;
namespace sim = platform::audio::sim;
namespace pa = platform::audio;

// Simulated seconds per real second: the default 65 s meeting takes a little over 8 s to record.
constexpr double speed = 8.0;

sim::EndpointSpec endpoint(std::string id, pa::DataFlow flow, sim::Signal signal) {
  return sim::stereo_device(std::move(id), flow == pa::DataFlow::Capture ? "Demo microphone" : "Demo speakers", flow,
                            std::move(signal));
}

// Polls on the calling thread. The condition is tested before the deadline, so one that already
// holds succeeds whatever the limit; the limit counts real time, not meeting time.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 65.0;
  // Written as a negated range so that NaN is refused too; text without a number parses as 0 and
  // is refused as well.
  if (!(seconds >= 1 && seconds <= 3600)) {
    std::fprintf(stderr, "usage: demo_meeting [SECONDS]\n");
    return 2;
  }

  testing::ServiceModel model;
  model.set_processing_polls(1);
  testing::StandInServer server;
  server.set_model(model.hook());
  std::printf("stand-in service at %s\n", server.base_url().c_str());

  // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vornu-demo-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  // Has to lie below the roaming_data_base given to the shell further down, and the settings are
  // written before the application is built.
  const auto roaming = dir / "roaming" / "com.kestranlabs.vornu";
  std::filesystem::create_directories(roaming);
  // The user has agreed to recording already; the consent page is not part of this run.
  std::ofstream(roaming / "settings.json") << R"({"consentGiven": true, "consentVersion": 4})";

  // The override takes the address of the server built above, so the server must exist by now.
  platform::FakeEnvironment env{{"VORNU_SERVER_URL_OVERRIDE", server.base_url()}};
  platform::MemoryRegistry registry;
  platform::StandInUiLanguage ui{std::uint16_t{0x0409}};
  auto secrets = std::make_shared<platform::MemorySecretStore>();
  (void)secrets->write_secret("com.kestranlabs.vornu", "apiKey", "vk_demo_meeting");

  // The microphone speaks a tone; the meeting's sound on the speakers is noise.
  auto audio = std::make_shared<sim::SimAudioSystem>(speed);
  audio->set_own_pid(1000);
  audio->set_process_loopback(false);
  audio->add_endpoint(endpoint("mic-1", pa::DataFlow::Capture, sim::Signal::tone(440, -12)), true);
  audio->add_endpoint(endpoint("out-1", pa::DataFlow::Render, sim::Signal::noise(-24)), true);

  rt::Runtime runtime;
  app::AppSetupInputs inputs{env,
                             registry,
                             registry,
                             ui,
                             std::make_shared<SystemClock>(),
                             platform::local_folder_links(),
                             runtime,
                             secrets,
                             audio,
                             [&runtime] { return net::make_beast_transport(runtime); },
                             {},
                             login_item::executable_path()};
  auto context = app::build_app_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  shell::headless::Options options;
  options.args = {argv[0]};
  options.runtime_dir = dir / "run";
  options.local_data_base = dir / "local";
  options.roaming_data_base = dir / "roaming";
  options.runtime = &runtime;
  // The lambda holds inputs by reference, so inputs must stay in place for as long as the set-up
  // can run.
  auto builder = app::make_builder([&inputs](shell::App a) { return app::setup_app(a, inputs); });
  auto application = shell::headless::build(std::move(builder), std::move(*context), std::move(options));
  if (!application) {
    std::fprintf(stderr, "cannot start: %s\n", application.error().text.c_str());
    return 1;
  }
  shell::App handle = (*application)->handle();

  // Starts as failure, so the early returns of the meeting thread need not set it. That thread
  // writes it and main reads it only after the join, so it needs no lock.
  int outcome = 1;
  // The meeting has its own thread because run() holds the main one until exit is called on the
  // handle. Each way out of this lambda therefore calls handle->exit first; a return without it
  // would leave run() waiting.
  std::thread meeting([&] {
    std::shared_ptr<state::AppState> st;
    // The state may be there before its recorder is, so both are awaited; the assignment keeps the
    // state found by the last poll for use below.
    if (!wait_until([&] { return (st = handle->try_state<state::AppState>()) && st->recorder; }, 30s)) {
      std::fprintf(stderr, "the program did not finish its start-up\n");
      handle->exit(1);
      return;
    }
    auto started = runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
    if (started.kind != StartOutcome::Kind::Started) {
      std::fprintf(stderr, "the recording did not start%s%s\n", started.failure ? ": " : "",
                   started.failure ? started.failure->text.c_str() : "");
      handle->exit(1);
      return;
    }
    std::printf("recording %s for %.0f s of meeting time (%.0fx)...\n", started.session_id.c_str(), seconds, speed);
    std::fflush(stdout);
    auto began = audio->now();
    // Measured on the audio system's clock, which runs at the simulated speed. The one-hour limit
    // is real time, far above the 450 s that the longest meeting allowed, 3600 s, needs at 8x.
    wait_until([&] { return audio->now() - began >= std::chrono::duration<double>(seconds); }, 1h);
    runtime.block_on(st->recorder_link->stop_current_session(api::StopTrigger::Manual));
    std::printf("stopped; uploading and finishing...\n");
    std::fflush(stdout);
    // Empty when the 120 s run out, otherwise the recorder's own answer; both are checked for the
    // outcome.
    auto done = runtime.block_on(rt::with_timeout(120s, st->recorder_link->wait_recording_and_upload_done()));
    // The service processes the recording next; once it says done, the folder goes.
    const auto folder = st->recordings / started.session_id;
    const bool folder_gone = wait_until([&] { return !std::filesystem::exists(folder); }, 30s);
    std::printf("\nwhat the service received:\n%s", model.summary().c_str());
    std::printf("session folder on this computer: %s\n", folder_gone ? "removed after the upload" : "still there");
    // Success needs all three: the wait ended in time, it reported true, and the session folder is
    // gone.
    outcome = done && *done && folder_gone ? 0 : 1;
    handle->exit(outcome);
  });
  int code = (*application)->run([](shell::App a, const shell::RunEvent& e) { lifecycle::on_run_event(a, e); });
  // The order matters from here on. The thread uses the handle, the runtime and the audio by
  // reference, so it is joined first. The handle goes before the application, and the application
  // before the runtime it was given. The server stops once the runtime is shut down, and the
  // folder is removed last, when its users have ended.
  meeting.join();
  handle.reset();
  application->reset();
  runtime.shutdown();
  server.stop();
  std::filesystem::remove_all(dir);
  // An exit code from the program itself takes precedence; the meeting's outcome counts when that
  // code is 0.
  return code != 0 ? code : outcome;
}

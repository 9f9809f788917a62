#pragma once
// The program started in this process on the headless shell, with temporary data folders, an
// in-memory registry and credential store, a stand-in recorder and the loop on a thread of
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_main.hpp"
#include "app/shell/background.hpp"
#include "app/windows/main_window.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/state.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/net/transport.hpp"
#include "support/fake_recorder.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/environment.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "platform/ui_language.hpp"
#include "support/temp_dir.hpp"

namespace vornu::testing {

// A stereo 48 kHz device of the stand-in audio system playing noise at `level_db`.
inline platform::audio::sim::EndpointSpec sim_endpoint(std::string id, platform::audio::DataFlow flow,
                                                       double level_db) {
  return platform::audio::sim::stereo_device(id, id, flow, platform::audio::sim::Signal::noise(level_db));
}

// Holds this build's page-load reaction and cookie-reading background tasks back while it
// lives, so that what a test counts of the cookie store is the start-up task's alone.
class WithoutBackgroundWork {
 public:
  WithoutBackgroundWork() : hooks_(window::hooks()), tasks_(background::tasks()) {
    window::hooks().on_sign_in_changed = [](shell::App, url::Url) {};
    auto& t = background::tasks();
    t.refresh_meetings = t.change_events = t.sleep_watch = t.processed_notice = t.app_config =
        [](shell::App) -> rt::Task<void> { co_return; };
  }
  ~WithoutBackgroundWork() {
    window::hooks() = hooks_;
    background::tasks() = tasks_;
  }
  WithoutBackgroundWork(const WithoutBackgroundWork&) = delete;
  WithoutBackgroundWork& operator=(const WithoutBackgroundWork&) = delete;

 private:
  window::WindowHooks hooks_;
  background::BackgroundTasks tasks_;
};

// Holds the detection tick back while it lives: its passes would close the windows and withdraw
// the prompts a test put in place itself, at a moment the scheduler picks.
struct HeldDetectionTick {
  background::BackgroundTasks saved = background::tasks();
  HeldDetectionTick() { background::tasks().detection_tick = [](shell::App) -> rt::Task<void> { co_return; }; }
  ~HeldDetectionTick() { background::tasks() = saved; }
  HeldDetectionTick(const HeldDetectionTick&) = delete;
  HeldDetectionTick& operator=(const HeldDetectionTick&) = delete;
};

// The program's wall clock, moved by the test in whole seconds from `base`; the monotonic clock
// stays real so that the program's timers still run.
class SteppedWallClock final : public Clock {
 public:
  explicit SteppedWallClock(UtcTime base) : base_(base) {}
  UtcTime utc_now() const override { return base_ + std::chrono::seconds(offset_.load()); }
  MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  UtcTime base_;
  std::atomic<std::int64_t> offset_{0};
};

class StartedApp {
 public:
  TempDir dir;
  rt::Runtime runtime{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  platform::FakeEnvironment env;
  platform::MemoryRegistry registry;
  platform::StandInUiLanguage ui{std::uint16_t{0x0409}};
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::vector<std::string> args{"/opt/vornu/vornu"};
  // The program's clock (the start-up line, the sleep watch, the pairing's expiry).
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // The program's own recorder over `audio` instead of the stand-in one.
  bool core_recorder = false;
  std::shared_ptr<platform::audio::sim::SimAudioSystem> audio =
      std::make_shared<platform::audio::sim::SimAudioSystem>();
  // The meeting windows the speaker tags read; none: this build has no speaker reader.
  std::shared_ptr<platform::uia::WindowSystem> uia;

  // Changes the application's context before it is built (the updater's settings, say).
  std::function<void(shell::AppContext&)> adjust_context;
  // The updater's transports; none: the program's own.
  std::shared_ptr<api::HttpTransport> update_transport;
  // The folder of the program's installed resources; empty: the test program's folder.
  std::filesystem::path resource_dir;

  std::filesystem::path local() const { return dir.path / "local" / "com.kestranlabs.vornu"; }
  std::filesystem::path roaming() const { return dir.path / "roaming" / "com.kestranlabs.vornu"; }
  // The per-user runtime folder that the single-instance lock and socket live in.
  std::filesystem::path runtime_dir() const { return dir.path / "run"; }

  // The program's own recorder, ready to record against `server_url`: two simulated devices
  // playing noise, the account key `api_key` and consent given. Call before start().
  void ready_to_record(const std::string& server_url, const std::string& api_key) {
    core_recorder = true;
    audio->set_own_pid(1000);
    audio->set_process_loopback(false);
    audio->add_endpoint(sim_endpoint("mic-1", platform::audio::DataFlow::Capture, -30), true);
    audio->add_endpoint(sim_endpoint("out-1", platform::audio::DataFlow::Render, -24), true);
    env.set("VORNU_SERVER_URL_OVERRIDE", server_url);
    EXPECT_TRUE(secrets->write_secret("com.kestranlabs.vornu", "apiKey", api_key));
    std::filesystem::create_directories(roaming());
    std::ofstream(roaming() / "settings.json") << R"({"consentGiven": true, "consentVersion": 4})";
  }

  // Builds the application (which runs setup) on the loop thread; the error text on failure.
  std::optional<std::string> start() {
    std::filesystem::create_directories(dir.path / "run");
    std::filesystem::permissions(dir.path / "run", std::filesystem::perms::owner_all);
    inputs_.emplace(app::AppSetupInputs{env, registry, registry, ui, clock,
                                        platform::local_folder_links(), runtime, secrets,
                                        audio, [this] { return net::make_beast_transport(runtime); },
                                        core_recorder ? std::function<void(state::AppState&)>()
                                                      : [this](state::AppState& s) { s.recorder_link = recorder; },
                                        std::filesystem::path("/opt/vornu/vornu")});
    inputs_->uia = uia;
    shell::headless::Options options;
    options.args = args;
    options.runtime_dir = dir.path / "run";
    options.local_data_base = dir.path / "local";
    options.roaming_data_base = dir.path / "roaming";
    options.handle_signals = false;
    options.runtime = &runtime;
    options.feed_transport = options.download_transport = update_transport;
    options.resource_dir = resource_dir;
    std::promise<std::optional<std::string>> built;
    auto result = built.get_future();
    loop_ = std::thread([this, options, &built]() mutable {
      try {
        auto context = app::build_app_context_on_large_stack();
        if (adjust_context) adjust_context(*context);
        auto builder = app::make_builder([this](shell::App a) { return app::setup_app(a, *inputs_); });
        auto application = shell::headless::build(std::move(builder), std::move(*context), std::move(options));
        if (!application) {
          built.set_value(application.error().text);
          return;
        }
        application_ = std::move(*application);
        app_ = application_->handle();
        control_ = shell::headless::control_of(*application_);
        built.set_value(std::nullopt);
        exit_code_.set_value(
            application_->run([](shell::App a, const shell::RunEvent& e) { lifecycle::on_run_event(a, e); }));
      } catch (...) {
        built.set_value(std::string("exception while starting"));
      }
    });
    auto r = result.get();
    if (r) loop_.join();
    return r;
  }

  shell::App app() const { return app_; }
  shell::headless::Control& control() const { return *control_; }
  std::shared_ptr<state::AppState> state() const { return app_->try_state<state::AppState>(); }

  // The exit code once the loop has ended, or none within `wait`.
  std::optional<int> exit_code(std::chrono::milliseconds wait) {
    auto f = exit_future_;
    if (f.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  ~StartedApp() {
    if (loop_.joinable()) {
      if (exit_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) app_->exit(0);
      loop_.join();
    }
    control_.reset();
    app_.reset();
    application_.reset();
    runtime.shutdown();
    // The program installs its file logger once per process; the next start in this process
    // installs its own.
    log::uninstall();
  }

 private:
  std::optional<app::AppSetupInputs> inputs_;
  std::unique_ptr<shell::Application> application_;
  shell::App app_;
  std::shared_ptr<shell::headless::Control> control_;
  std::promise<int> exit_code_;
  std::shared_future<int> exit_future_ = exit_code_.get_future().share();
  std::thread loop_;
};

// The program's log file as written so far.
inline std::string log_text(const StartedApp& s) {
  log::flush();
  return fs::read_file(s.local() / "logs" / "app.log").value_or("");
}

inline std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace vornu::testing

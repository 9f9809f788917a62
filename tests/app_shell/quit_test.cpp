/*
 * Checks how the program leaves: quit_app for a user's quit, on_run_event for the event loop's
 * exit events, and power::on_suspend when the machine goes to sleep. A FakeRecorder plays the
 * recorder; its busy state and the time its stop, upload and captions take are set before the call
 * under test. quit_app gets its dialog and its process exit as ports, which here are lambdas that
 * note what they were given. One test may run several quits on the same state, so later steps
 * reset the exit code, and the log once it has lines, before running again.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/shell/lifecycle.hpp"
#include "app/shell/power.hpp"
#include "core/base/fs.hpp"
#include <thread>
#include "support/fake_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornu::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::FakeRecorder;
using testing::LogCapture;

// app keeps a plain pointer to runtime. Members are destroyed in reverse order of declaration, so
// runtime, declared first, outlives both app and the recorder.
struct Quit : ::testing::Test {
  rt::Runtime runtime{rt::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  state::AppState app;
  std::atomic<int> asked{0};
  std::optional<shell::MessageDialog> shown;
  std::optional<int> exit_code;
  bool answer = true;
  LogCapture logs;

  Quit() {
    app.runtime = &runtime;
    app.recorder_link = recorder;
  }
  // Blocks until quit_app has finished, so a test can read shown, exit_code and the log straight
  // afterwards. Timings that a call leaves out keep their QuitTimings defaults.
  void run(QuitTimings timings = {}) {
    QuitPorts ports{app, runtime,
                    [this](const shell::MessageDialog& d) {
                      ++asked;
                      shown = d;
                      return answer;
                    },
                    [this](int code) { exit_code = code; }, timings};
    runtime.block_on(quit_app(std::move(ports)));
  }
};

TEST_F(Quit, WhileRecordingAsksStopsWithQuitWaitsForTheUploadAndExits) {
  recorder->record();
  recorder->upload_takes = 50ms;
  recorder->captions_take = 10ms;
  run();
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->title, "Recording in progress");
  EXPECT_EQ(shown->ok_label, "Stop and quit");
  EXPECT_EQ(shown->cancel_label, "Cancel");
  // Comparing the whole list also rules out a second stop or one with another reason.
  EXPECT_EQ(recorder->stop_triggers(), std::vector{api::StopTrigger::Quit});
  EXPECT_EQ(recorder->busy_flags(), 0u);  // exited only once the upload was done
  EXPECT_TRUE(app.quitting.load());
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(logs.contains("quit requested; finishing the upload first", "vornu::lifecycle"));
  EXPECT_FALSE(logs.contains("upload did not finish"));
}

TEST_F(Quit, CancelLeavesEverythingAsItWas) {
  recorder->record();
  answer = false;
  // The test above leaves the language at its default and gets English labels; 0 selects the
  // Japanese ones.
  app.language = 0;
  run();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->ok_label, "止めて終了");
  EXPECT_TRUE(recorder->stop_triggers().empty());
  // A flag left set after a cancel would let a later exit request through in the middle of the
  // recording, as the RunEvents test below shows.
  EXPECT_FALSE(app.quitting.load());
  EXPECT_FALSE(exit_code);
  EXPECT_EQ(logs.lines().size(), 0u);
}

TEST_F(Quit, IdleAndUploadOnlyAndTheDeadlines) {
  // Idle: no dialog, no line, captions get their time, exit 0.
  recorder->captions_take = 5ms;
  run();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(app.quitting.load());
  EXPECT_EQ(logs.lines().size(), 0u);
  // Idle captions that do not close in time.
  exit_code.reset();
  recorder->captions_take = 5s;
  // 20 ms against captions that need 5 s: the wait gives up, logs that, and the exit code is still
  // 0.
  run({.idle_captions = 20ms});
  EXPECT_TRUE(logs.contains("captions did not close before exit", "vornu::lifecycle"));
  EXPECT_EQ(exit_code, 0);
  // Only an upload: no dialog, the info line, nothing stopped, waits.
  logs.clear();
  // Without the reset, the 0 left by the run before would satisfy the check below even if this run
  // never exited.
  exit_code.reset();
  recorder->captions_take.reset();
  recorder->flags = 0x100;
  recorder->upload_takes = 0ms;
  run();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_TRUE(recorder->stop_triggers().empty());
  EXPECT_TRUE(logs.contains("quit requested; finishing the upload first"));
  EXPECT_EQ(exit_code, 0);
  // An upload that outlasts the deadline.
  logs.clear();
  exit_code.reset();
  // Recording again means the dialog is asked again; answer is still true, so the quit goes on to
  // wait for the 10 s upload and gives up after 100 ms.
  recorder->record();
  recorder->upload_takes = 10s;
  auto started = std::chrono::steady_clock::now();
  run({.busy_deadline = 100ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // the upload alone would take 10 s
  EXPECT_TRUE(logs.contains("upload did not finish before exit; recovery continues at next launch"));
  EXPECT_EQ(exit_code, 0);
}

TEST(RunEvents, ExitRequestHeldBackOnlyWhileBusyAndNotQuitting) {
  state::AppState app;
  auto recorder = std::make_shared<FakeRecorder>();
  app.recorder_link = recorder;
  // Sends one exit request and tells whether it was held back. The handler answers through the
  // pointer, so each request gets a fresh flag that starts as false.
  auto held = [&](std::optional<int> code, bool restart = false) {
    bool prevented = false;
    on_run_event(&app, shell::RunEvent(shell::RunEvent::Kind::ExitRequested, code, restart, &prevented));
    return prevented;
  };
  EXPECT_FALSE(held(std::nullopt));
  recorder->record();
  EXPECT_TRUE(held(std::nullopt));
  // Another busy bit, above the low 16, must hold the exit as well.
  recorder->flags = 0x10000;
  EXPECT_TRUE(held(std::nullopt));
  // Still busy here: a request that carries an exit code, or one for a restart, passes all the
  // same.
  EXPECT_FALSE(held(0));
  EXPECT_FALSE(held(std::nullopt, true));
  // This is the state an agreed quit leaves behind, so the exit that follows it is not held back
  // by its own upload.
  app.quitting = true;
  EXPECT_FALSE(held(std::nullopt));
}

TEST(RunEvents, ExitClosesTheSessionAndKeepsTheUnsentLines) {
  testing::TempDir dir;
  auto pending = dir.path / "pending-upload.json";
  state::AppState app;
  auto recorder = std::make_shared<FakeRecorder>();
  app.recorder_link = recorder;
  app.log_queue = std::make_shared<app_log::AppLogQueue>(pending, std::make_shared<SystemClock>());
  // The queue is what the logger copies every line into.
  struct Sink final : log::Logger {
    std::shared_ptr<app_log::AppLogQueue> q;
    bool log_enabled(log::Level, std::string_view) const override { return true; }
    void log_write(const log::Record& r) override { q->push_line(r.level, r.message); }
    void log_flush() override {}
  };
  auto sink = std::make_shared<Sink>();
  sink->q = app.log_queue;
  auto previous = log::installed();
  auto previous_level = log::max_level();
  // Installed before the event, because the "exit" line logged while handling it is the one the
  // queue must write to the file.
  log::install(sink, log::Level::Info);
  on_run_event(&app, shell::RunEvent(shell::RunEvent::Kind::Exit));
  // The logger is global. It is put back before the first ASSERT, which would otherwise leave the
  // test early with the sink still installed.
  log::install(previous, previous_level);
  EXPECT_EQ(recorder->shutdown_closes, 1);
  auto text = fs::read_file(pending);
  ASSERT_TRUE(text);
  auto lines = app_log::read_pending_lines(*text);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->at(0).msg, "exit");
  // With nothing queued the file goes.
  state::AppState empty;
  // Same path, so the file from the step above is still there. The sink is no longer installed, so
  // the new exit line does not reach this queue and it stays empty.
  empty.log_queue = std::make_shared<app_log::AppLogQueue>(pending, std::make_shared<SystemClock>());
  on_run_event(&empty, shell::RunEvent(shell::RunEvent::Kind::Exit));
  EXPECT_FALSE(std::filesystem::exists(pending));
}

struct Suspend : ::testing::Test {
  rt::Runtime runtime{rt::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  state::AppState app;
  LogCapture logs;
  Suspend() {
    app.runtime = &runtime;
    app.recorder_link = recorder;
  }
};

TEST_F(Suspend, WhileRecordingStopsWithSleepWithinTheLimit) {
  recorder->record();
  auto started = std::chrono::steady_clock::now();
  // Returns only after the stop has completed or the limit has passed, which is why the triggers
  // can be checked without polling.
  power::on_suspend(&app, shell::PowerEvent::Suspend);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(recorder->stop_triggers(), std::vector{api::StopTrigger::Sleep});
  EXPECT_TRUE(logs.contains("system suspend while recording: stopping the recording (sleep)", "vornu::power"));
  EXPECT_FALSE(logs.contains("did not finish"));
}

TEST_F(Suspend, IdleOrResumeDoNothingAndASlowStopGoesOnAfterTheWait) {
  power::on_suspend(&app, shell::PowerEvent::Suspend);
  recorder->record();
  // Sent while recording, so it is the kind of event, not an idle recorder, that makes these two
  // do nothing.
  power::on_suspend(&app, shell::PowerEvent::Resume);
  power::on_suspend(&app, shell::PowerEvent::Other);
  EXPECT_EQ(logs.lines().size(), 0u);
  EXPECT_TRUE(recorder->stop_triggers().empty());

  recorder->stop_takes = 5s;
  auto started = std::chrono::steady_clock::now();
  power::on_suspend(&app, shell::PowerEvent::Suspend, 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // the stop alone would take 5 s
  // The limit is printed in whole seconds, so 50 ms reads as 0s.
  EXPECT_TRUE(logs.contains("system suspend: the stop did not finish in 0s; it goes on after wake"));
  // The fake lists a trigger once its stop completes, so an empty list here means that the stop is
  // still running.
  EXPECT_TRUE(recorder->stop_triggers().empty());
  // The stop was not cancelled: it completes afterwards with its reason.
  for (auto end = started + 30s; recorder->stop_triggers().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorder->stop_triggers(), std::vector{api::StopTrigger::Sleep});
}

}  // namespace
}  // namespace vornu::lifecycle

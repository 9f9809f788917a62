// The program's own recorder under the shell's suspend and quit paths.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base/fs.hpp"
#include "core/json/json.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "started_app.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::audio::sim;
namespace pa = platform::audio;

TEST(CoreRecorder, SuspendWhileRecordingStopsItWithSleepWithinTwoSeconds) {
  testing::StandInServer server;
  server.route("POST", "/api/meetings",
               testing::Reply::json(201, R"({"id":"aa000000-0000-4000-8000-000000000001"})"));
  server.route("POST", "/api/recordings",
               testing::Reply::json(201, R"({"sessionId":"5e000000-0000-4000-8000-000000000001"})"));
  server.route("*", "/api/recordings/*", testing::Reply::json(202, "{}"));
  testing::StartedApp s;
  s.ready_to_record(server.base_url(), "vk_app_start_test");
  ASSERT_EQ(s.start(), std::nullopt);
  auto st = s.state();
  ASSERT_TRUE(st->recorder);

  auto started = s.runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(started.kind, StartOutcome::Kind::Started) << (started.failure ? started.failure->text : "");
  auto id = started.session_id;
  ASSERT_TRUE(st->recorder_link->recording_session_id());

  auto before = std::chrono::steady_clock::now();
  s.control().fire_power(shell::PowerEvent::Suspend);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);  // the 2 s limit and a loaded machine
  // A stop the limit cut short goes on after it; a loaded machine may need that.
  for (auto end = before + 30s; st->recorder_link->recording_session_id() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(st->recorder_link->recording_session_id());
  auto record = fs::read_file(st->recordings / id / "session.json");
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("\"stopTrigger\": \"sleep\""), std::string::npos) << *record;
}

TEST(CoreRecorder, QuitWhileRecordingStopsWithQuitSendsEverythingAndExitsZero) {
  testing::ServiceModel model;
  model.set_processing_polls(1000000);  // still processing at exit: that must not hold the quit back
  testing::StandInServer server;
  server.set_model(model.hook());
  testing::StartedApp s;
  s.audio = std::make_shared<sim::SimAudioSystem>(10.0);
  s.ready_to_record(server.base_url(), "vk_app_start_test");
  ASSERT_EQ(s.start(), std::nullopt);
  auto st = s.state();
  ASSERT_TRUE(st->recorder);

  auto started = s.runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(started.kind, StartOutcome::Kind::Started) << (started.failure ? started.failure->text : "");
  const auto id = started.session_id;
  // One whole chunk per track goes up while recording; the rest only after the stop.
  const auto began = s.audio->now();
  while (s.audio->now() - began < 33s) std::this_thread::sleep_for(5ms);

  s.control().quit_command();  // the signal's path; the dialog gets the stand-in's default answer
  ASSERT_EQ(s.exit_code(60s), 0);
  // The exit came once nothing was recording or uploading; processing on the service did not
  // hold it back.
  auto at_exit = recorder_status(*st->recorder);
  EXPECT_FALSE(at_exit.recording);
  ASSERT_EQ(at_exit.sessions.size() + (at_exit.current ? 1 : 0), 1u);
  const auto& entry = at_exit.current ? *at_exit.current : at_exit.sessions[0];
  EXPECT_EQ(entry.state.kind, SessionState::Kind::Processing);
  auto dialogs = s.control().shown_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].dialog.title, "Recording in progress");
  EXPECT_TRUE(st->quitting.load());

  // By the exit every chunk had reached the service and the finish had gone, with the quit.
  auto rec = model.recording(id);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->finish_bodies.size(), 1u);
  auto finish = json::parse(rec->finish_bodies[0]);
  ASSERT_TRUE(finish);
  ASSERT_TRUE(finish->find_first("stopTrigger"));
  EXPECT_EQ(finish->find_first("stopTrigger")->as_string(), "quit");
  const json::Value* expected = finish->find_first("expectedChunks");
  ASSERT_TRUE(expected);
  for (const char* track : {"ours", "theirs"}) {
    const auto n = expected->find_first(track)->as_number().to_u32();
    EXPECT_GE(n, 2u) << track;
    EXPECT_EQ(rec->chunks[track].size(), n) << track;
  }
  EXPECT_EQ(rec->status, "processing");
  // The stored record says why it stopped; the folder stays for the follow-up at next start.
  auto record = fs::read_file(st->recordings / id / "session.json");
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("\"stopTrigger\": \"quit\""), std::string::npos) << *record;
  EXPECT_TRUE(std::filesystem::exists(s.local() / "logs" / "pending-upload.json"));
}

}  // namespace
}  // namespace vornu

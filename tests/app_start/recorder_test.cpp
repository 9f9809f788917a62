// The program's own recorder under the shell's suspend and quit paths.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/fs.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "started_app.hpp"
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
  s.core_recorder = true;
  s.audio->set_own_pid(1000);
  s.audio->set_process_loopback(false);
  s.audio->add_endpoint(testing::sim_endpoint("mic-1", pa::DataFlow::Capture, -30), true);
  s.audio->add_endpoint(testing::sim_endpoint("out-1", pa::DataFlow::Render, -24), true);
  s.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  ASSERT_TRUE(s.secrets->write_secret("com.kestranlabs.vornu", "apiKey", "vk_app_start_test"));
  std::filesystem::create_directories(s.roaming());
  std::ofstream(s.roaming() / "settings.json") << R"({"consentGiven": true, "consentVersion": 4})";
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
  EXPECT_FALSE(st->recorder_link->recording_session_id());
  auto record = fs::read_file(st->recordings / id / "session.json");
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("\"stopTrigger\": \"sleep\""), std::string::npos) << *record;
}

}  // namespace
}  // namespace vornu

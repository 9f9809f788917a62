// Speaker tags through the program's start-up: a meeting window described for the stand-in UI
// Automation (VORNU_SIM_UIA) whose speaker changes at known instants, a recording of the
// program's own recorder, and the runs in the finish the stand-in service receives.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "started_app.hpp"
#include "support/meeting_windows.hpp"
#include "support/log_capture.hpp"
#include "support/service_model.hpp"
#include "support/shell_control.hpp"
#include "support/stand_in_server.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;

struct SpeakerRun {
  std::string name;
  double start, end;
};

TEST(SpeakerTagsStartUp, AScriptedMeetingsSpeakersReachTheService) {
  testing::LogCapture logs;
  testing::ServiceModel model;
  testing::StandInServer server;
  server.set_model(model.hook());
  testing::StartedApp s;
  s.ready_to_record(server.base_url(), "vk_app_start_test");
  std::ofstream(s.roaming() / "settings.json") << R"({"consentGiven": true, "consentVersion": 4, "speakerTags": true})";
  s.audio->set_processes({{u"Zoom.exe", 20, 4}});
  // Ann talks, Bob from 3 s, the meeting window closes at 6 s.
  nlohmann::json description = {
      {"windows",
       {{{"handle", 11},
         {"pid", 20},
         {"title", "Zoom Meeting"},
         {"class", "ZPContentViewWndClass"},
         {"tree", testing::zoom_meeting_json("Ann")},
         {"changes", {{{"at", 3.0}, {"tree", testing::zoom_meeting_json("Bob")}}}},
         {"vanishAt", 6.0}}}}};
  std::ofstream(s.dir.path / "meeting.json") << description.dump();
  platform::FakeEnvironment env;
  env.set("VORNU_SIM_UIA", (s.dir.path / "meeting.json").string());
  auto windows = app::sim_uia_from_env(env);
  ASSERT_TRUE(windows);
  s.uia = windows;
  ASSERT_EQ(s.start(), std::nullopt);
  auto st = s.state();
  ASSERT_TRUE(st->recorder);

  // The script's clock starts just before the recording, so its instants are at most that much
  // earlier in the recording's time.
  windows->run_in_real_time();
  auto started = s.runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(started.kind, StartOutcome::Kind::Started) << (started.failure ? started.failure->text : "");
  const auto id = started.session_id;
  const auto began = s.audio->now();
  while (s.audio->now() - began < 7s) std::this_thread::sleep_for(10ms);
  s.runtime.block_on(stop_recording(st->recorder));
  ASSERT_TRUE(testing::eventually([&] {
    auto r = model.recording(id);
    return r && !r->finish_bodies.empty();
  }, 60000ms));

  auto body = nlohmann::json::parse(model.recording(id)->finish_bodies[0]);
  ASSERT_TRUE(body.contains("speakerEvents")) << body.dump();
  std::vector<SpeakerRun> runs;
  for (auto& e : body["speakerEvents"]) {
    SpeakerRun r{e.at("name"), e.at("start"), e.at("end")};
    // A starved reader may split a run; who spoke and in which order stand whatever the load.
    if (!runs.empty() && runs.back().name == r.name) runs.back().end = r.end;
    else runs.push_back(r);
  }
  ASSERT_EQ(runs.size(), 2u) << body.dump();
  EXPECT_EQ(runs[0].name, "Ann");
  EXPECT_EQ(runs[1].name, "Bob");
  EXPECT_GE(runs[0].start, 0.5);  // the reader's first tick
  EXPECT_LE(runs[0].end, 3.5);    // last seen before 3 s, closed a tick later at most
  EXPECT_LE(runs[0].end, runs[1].start);
  EXPECT_LE(runs[1].end, 6.5);    // the window was gone by 6 s
  EXPECT_EQ(body.dump().find("Mallory"), std::string::npos);

  EXPECT_TRUE(logs.contains("session " + id + ": speaker tags: reading the meeting app"));
  EXPECT_TRUE(logs.contains("session " + id + ": finish: speakerEvents=" +
                             std::to_string(body["speakerEvents"].size())));
}

}  // namespace
}  // namespace vornu

// A recording's speaker-tags reader: started with the session over the stand-in UI Automation,
// its runs in the session record while it records and in the finish body, withdrawn when the
// setting goes off, and ended whenever the recorder lets go of it.
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/shell/state.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "core/runtime/thread.hpp"
#include "fixture.hpp"
#include "support/meeting_windows.hpp"
#include "support/service_model.hpp"

namespace vornu::testing {
namespace {

namespace usim = platform::uia::sim;

struct SpeakerRun {
  std::string name;
  double start, end;
};

class SpeakerTagsSessions : public RecorderFixture {
 protected:
  // Real time unless a test asks for a faster stand-in audio clock.
  explicit SpeakerTagsSessions(double speed = 1.0) : RecorderFixture(speed) {
    server.set_model(model.hook());
    sys->set_processes({{u"Zoom.exe", 20, 4}});
    windows->run_in_real_time();
    windows->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, zoom_meeting("Ann")});
    uia = windows;
    prefs->tags = true;
  }
  void SetUp() override {
    RecorderConfig c;
    c.chunk_seconds = 1.0;  // the record takes the runs with every chunk
    make_recorder(server.base_url(), c);
  }
  std::string start_ok() {
    StartOutcome o = run(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
    EXPECT_EQ(o.kind, StartOutcome::Kind::Started);
    return o.session_id;
  }
  double session_time() {
    auto lk = recorder->lock_state();
    auto& live = recorder->state(lk).live;
    return live ? seconds_between(live->started, clock->monotonic_now()) : -1;
  }
  void wait_session_time(double t) {
    ASSERT_TRUE(eventually([&] { return session_time() >= t; }, 60000ms));
  }
  bool done(const std::string& id) {
    return eventually([&] {
      auto r = model.recording(id);
      return r && !r->finish_bodies.empty();
    }, 60000ms);
  }
  nlohmann::json finish_body(const std::string& id) {
    auto r = model.recording(id);
    if (!r || r->finish_bodies.empty()) return nullptr;
    return nlohmann::json::parse(r->finish_bodies.back());
  }
  static std::vector<SpeakerRun> runs_of(const nlohmann::json& events) {
    std::vector<SpeakerRun> out;
    for (auto& e : events) out.push_back({e.at("name"), e.at("start"), e.at("end")});
    return out;
  }
  // A reader that ends gives its COM apartment back.
  bool reader_ended() {
    return eventually([&] { return windows->com_initializations() > 0 && windows->com_uninitializations() == windows->com_initializations(); },
                      30000ms);
  }

  std::shared_ptr<usim::SimUia> windows = std::make_shared<usim::SimUia>();
  ServiceModel model;  // outlives the server, which calls it
  StandInServer server;
};

TEST_F(SpeakerTagsSessions, TheScriptedSpeakersReachTheRecordAndTheFinish) {
  const std::string id = start_ok();
  EXPECT_TRUE(logs.contains("session " + id + ": speaker tags: reading the meeting app"));
  wait_session_time(3.0);
  windows->set_tree(11, zoom_meeting("Bob"));
  const double switched = session_time();
  wait_session_time(switched + 3.0);
  // While recording, the record holds the runs up to the current speaker.
  std::string stored;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(session_dir(id) / "session.json");
    stored.assign(std::istreambuf_iterator<char>(in), {});
    return stored.find("\"Bob\"") != std::string::npos;
  }));
  auto record = nlohmann::ordered_json::parse(stored);
  ASSERT_TRUE(record.contains("speakerEvents"));
  EXPECT_EQ(record["speakerEvents"][0]["name"], "Ann");
  EXPECT_EQ(record["speakerEvents"][0].begin().key(), "start");  // start, end, name in that order

  const double stopped = session_time();
  run(stop_recording(recorder));
  ASSERT_TRUE(done(id));
  auto body = finish_body(id);
  ASSERT_TRUE(body.contains("speakerEvents")) << body.dump();
  auto runs = runs_of(body["speakerEvents"]);
  // A starved reader may split a run; the speakers and their order stand whatever the load.
  std::vector<SpeakerRun> merged;
  for (auto& r : runs) {
    if (!merged.empty() && merged.back().name == r.name) merged.back().end = r.end;
    else merged.push_back(r);
  }
  ASSERT_EQ(merged.size(), 2u) << body.dump();
  EXPECT_EQ(merged[0].name, "Ann");
  EXPECT_EQ(merged[1].name, "Bob");
  EXPECT_GE(merged[0].start, 0.5);  // the first tick
  EXPECT_LE(merged[0].end, merged[1].start);
  EXPECT_GE(merged[1].start, switched - 0.5);  // seen at the tick that read the new tree
  EXPECT_LE(merged[1].end, stopped + 0.5);
  for (auto& r : runs) EXPECT_GE(r.end - r.start, 0.6 - 1e-4);
  EXPECT_EQ(body.dump().find("Mallory"), std::string::npos);  // the chat pane never counts
  EXPECT_TRUE(logs.contains("session " + id + ": finish: speakerEvents=" + std::to_string(runs.size())));
  EXPECT_TRUE(logs.contains("session " + id + ": speaker tags: ticks="));
  EXPECT_FALSE(logs.contains("did not stop in time"));
  EXPECT_TRUE(reader_ended());
}

// The stand-in audio runs four times as fast as the steady clock, as in the demo.
class SpeakerTagsFastSessions : public SpeakerTagsSessions {
 protected:
  SpeakerTagsFastSessions() : SpeakerTagsSessions(4.0) {}
};

// Ticks half a second of recording apart: ticks half a real second apart would see Ann every
// two seconds of recording, beyond the gap that ends a run, and keep no run at all.
TEST_F(SpeakerTagsFastSessions, TheReaderTicksOnTheRecordingsClock) {
  const std::string id = start_ok();
  wait_session_time(12.0);
  run(stop_recording(recorder));
  ASSERT_TRUE(done(id));
  auto body = finish_body(id);
  ASSERT_TRUE(body.contains("speakerEvents")) << body.dump();
  auto runs = runs_of(body["speakerEvents"]);
  ASSERT_FALSE(runs.empty());
  for (auto& r : runs) EXPECT_EQ(r.name, "Ann");
  EXPECT_TRUE(reader_ended());
}

TEST_F(SpeakerTagsSessions, TurnedOffDuringTheRecordingTheRunsAreWithdrawn) {
  const std::string id = start_ok();
  wait_session_time(2.5);
  prefs->tags = false;
  run(stop_recording(recorder));
  ASSERT_TRUE(done(id));
  // Withdrawn: an empty list tells the service to drop what it may have had.
  EXPECT_EQ(finish_body(id)["speakerEvents"], nlohmann::json::array());
  EXPECT_TRUE(logs.contains("session " + id + ": speaker tags: setting turned off during the recording, events withdrawn"));
  EXPECT_FALSE(logs.contains("session " + id + ": finish: speakerEvents="));
  EXPECT_TRUE(reader_ended());
}

// Every way of not reading leaves the recording whole, with its one line.
TEST_F(SpeakerTagsSessions, WithoutAReaderTheRecordingGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  } cases[] = {
      {"setting off", [&] { prefs->tags = false; }, ": speaker tags: off (setting)"},
      {"no thread", [&] { rt::fail_next_thread_start("vornu-speaker-tags", "Resource temporarily unavailable"); },
       ": speaker tags: cannot start the reader: Resource temporarily unavailable"},
      {"UI Automation fails", [&] { windows->set_fault(usim::Call::CreateAutomation, {.code = platform::uia::Hresult{0x8004'0154}, .times = 1}); },
       ": speaker tags: reading the meeting app"},
  };
  for (auto& c : cases) {
    prefs->tags = true;
    c.arrange();
    const std::string id = start_ok();
    EXPECT_TRUE(logs.contains("session " + id + c.line)) << c.name;
    wait_session_time(1.5);
    run(stop_recording(recorder));
    ASSERT_TRUE(done(id)) << c.name;
    EXPECT_FALSE(finish_body(id).contains("speakerEvents")) << c.name;
    EXPECT_FALSE(logs.contains("did not stop in time")) << c.name;
  }
  EXPECT_TRUE(logs.contains("speaker tags: the meeting app cannot be read on this system; nothing is read"));
  EXPECT_TRUE(logs.contains("speaker tags: UI Automation is not available"));
}

TEST_F(SpeakerTagsSessions, APlatformWithoutUiAutomationHasNoReader) {
  uia = nullptr;
  make_recorder(server.base_url());
  const std::string id = start_ok();
  EXPECT_TRUE(logs.contains("session " + id + ": speaker tags: not available on this platform"));
  run(stop_recording(recorder));
  ASSERT_TRUE(done(id));
  EXPECT_FALSE(logs.contains("session " + id + ": speaker tags: ticks="));
}

// Captions of a recording with a reader get the lookup that names the dominant speaker, as long
// as the setting stays on; a recording without a reader gives them none.
TEST_F(SpeakerTagsSessions, CaptionsAskTheRunsWhoSpoke) {
  struct Captions final : RecordingCaptions {
    std::mutex m;
    std::vector<SpeakerLookup> lookups;
    void caption_entry_get_or_create(const std::string&, std::span<const Track>, SpeakerLookup l) override {
      std::lock_guard lk(m);
      lookups.push_back(std::move(l));
    }
    CaptionAudioSink caption_audio_sink(const std::string&, Track) override { return {}; }
    void captions_open(const std::string&) override {}
    void captions_discard(const std::string&) override {}
    std::optional<rt::OneshotReceiver<CaptionsClosed>> captions_close(const std::string&) override { return {}; }
  };
  auto hub = std::make_shared<Captions>();
  captions = hub;
  make_recorder(server.base_url());
  start_ok();
  wait_session_time(3.0);
  ASSERT_EQ(hub->lookups.size(), 1u);
  auto& lookup = hub->lookups[0];
  ASSERT_TRUE(lookup);
  ASSERT_TRUE(eventually([&] { return lookup(1.0, 2.0) == std::optional<std::string>("Ann"); }));
  EXPECT_EQ(lookup(1.0, 1.0), std::nullopt);
  prefs->tags = false;
  EXPECT_EQ(lookup(1.0, 2.0), std::nullopt);
  run(stop_recording(recorder));

  start_ok();  // the setting is off: no reader, no lookup
  EXPECT_FALSE(hub->lookups.at(1));
  run(stop_recording(recorder));
}

// The reader ends with its session however the recorder lets go of it: a start that fails after
// the reader began, and the shut-down's close.
TEST_F(SpeakerTagsSessions, TheReaderEndsWhenTheRecorderLetsGo) {
  sys->set_fault(sim::Call::ActivateAudioClient, {});
  StartOutcome failed = run(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
  ASSERT_EQ(failed.kind, StartOutcome::Kind::Failed);
  EXPECT_TRUE(logs.contains("speaker tags: reading the meeting app"));
  EXPECT_TRUE(reader_ended());
  sys->clear_faults();

  const std::string id = start_ok();
  wait_session_time(2.5);
  state::make_recorder_link(recorder)->close_for_shutdown();
  EXPECT_TRUE(reader_ended());
  std::ifstream in(session_dir(id) / "session.json");
  auto record = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(record.contains("speakerEvents")) << record.dump();
  EXPECT_EQ(record["speakerEvents"][0]["name"], "Ann");
}

}  // namespace
}  // namespace vornu::testing

// Recording sessions from start to the service's "done", through the simulated audio system
// and the stand-in service.
#include <cmath>

#include "chunks/flac_check.hpp"
#include "core/recorder/capture_slots.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "fixture.hpp"
#include "packet_trace.hpp"
#include "support/service_model.hpp"

namespace vornu::testing {
namespace {

class Sessions : public RecorderFixture {
 protected:
  // Ten times real time: fast, yet slow enough for the capture threads of a busy machine.
  explicit Sessions(double speed = 10.0) : RecorderFixture(speed) { server.set_model(model.hook()); }
  void SetUp() override { make_recorder(server.base_url(), config()); }
  virtual RecorderConfig config() { return {}; }

  StartOutcome start(std::optional<std::string> meeting = std::nullopt, bool tour = false) {
    return run(start_session(recorder, std::move(meeting), StartTrigger::Manual, tour));
  }
  MonoTime live_start() {
    auto lk = recorder->lock_state();
    return recorder->state(lk).live->started;
  }
  SessionState state_of(const std::string& id) {
    auto s = recorder_status(*recorder);
    if (s.current && s.current->id == id) return s.current->state;
    for (auto& e : s.sessions)
      if (e.id == id) return e.state;
    return SessionState::failed(SessionFailure::refused("no entry"));
  }
  bool wait_state(const std::string& id, SessionState::Kind k, std::chrono::milliseconds limit = 20000ms) {
    return eventually([&] { return state_of(id).kind == k; }, limit);
  }
  // Waits `d` of simulated time.
  void wait_sim(std::chrono::nanoseconds d) {
    MonoTime until = sys->now() + d;
    while (sys->now() < until) std::this_thread::sleep_for(1ms);
  }
  std::size_t count_finishes(const std::string& id) {
    auto r = model.recording(id);
    return r ? r->finish_bodies.size() : 0;
  }

  ServiceModel model;  // outlives the server, which calls it
  StandInServer server;
};

TEST_F(Sessions, StatusOfAnIdleRecorder) {
  RecorderStatus s = recorder_status(*recorder);
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_FALSE(s.current);
  EXPECT_FALSE(s.last_start_failure);
  EXPECT_FALSE(s.recording || s.finishing || s.sending || s.resuming);
  EXPECT_EQ(recorder_busy(*recorder), 0u);
  EXPECT_FALSE(recording_session_id(*recorder));
  EXPECT_FALSE(set_muted(*recorder, true));
  EXPECT_FALSE(recorder->mic_muted->load());
}

TEST_F(Sessions, RefusedStartsContactNobody) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> meeting;
    StartRefusal refusal;
  } cases[] = {
      {"no consent", [&] { prefs->consent = false; }, std::nullopt, StartRefusal::ConsentNeeded},
      {"35 characters", [&] { prefs->consent = true; }, "0b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c", StartRefusal::InvalidMeeting},
      {"signed out", [&] { credentials->replace_api_key(std::nullopt); }, std::nullopt, StartRefusal::SignedOut},
  };
  for (auto& c : cases) {
    c.arrange();
    StartOutcome o = start(c.meeting);
    EXPECT_EQ(o.kind, StartOutcome::Kind::NotAllowed) << c.name;
    EXPECT_EQ(o.refusal, c.refusal) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(recorder_status(*recorder).recording);
}

// The alignment is measured in simulated time, so a capture thread woken late by a loaded machine
// shifts a track by its lateness times the speed-up: this meeting runs at five times real time.
class ScriptedMeeting : public Sessions {
 protected:
  ScriptedMeeting() : Sessions(5.0) { audio = trace; }
  std::shared_ptr<PacketTrace> trace = std::make_shared<PacketTrace>(sys);
};

TEST_F(ScriptedMeeting, ReachesTheServiceAlignedAndDone) {
  prefs->keep = true;  // the folder stays, so the service's bytes can be compared with the files
  sys->set_signal("mic-1", sim::Signal::silence());
  sys->set_signal("out-1", sim::Signal::noise(-60));  // quiet sound until the tone
  StartOutcome o = start();
  ASSERT_EQ(o.kind, StartOutcome::Kind::Started);
  const std::string id = o.session_id;
  EXPECT_TRUE(recorder_status(*recorder).recording);
  EXPECT_EQ(recording_session_id(*recorder), id);
  EXPECT_TRUE(logs.contains("session " + id + ": started ours=microphone 48000 Hz / 2 ch theirs=endpoint-loopback"));
  MonoTime started = live_start();
  // The tone starts 47.3 s into the recording (simulated time) on both devices at once.
  const auto tone_at = 47300ms;
  auto tone_instant = std::make_shared<std::atomic<std::int64_t>>(0);
  sys->schedule(tone_at - (sys->now() - started), [tone_instant](sim::SimAudioSystem& s) {
    s.set_signal("mic-1", sim::Signal::tone(1000, -6));
    s.set_signal("out-1", sim::Signal::tone(700, -6));
    tone_instant->store(std::chrono::duration_cast<std::chrono::nanoseconds>(s.now().time_since_epoch()).count());
  });
  wait_sim(started + 130s - sys->now());  // four whole chunks and a part
  run(stop_recording(recorder));
  EXPECT_FALSE(recorder_status(*recorder).recording);
  ASSERT_TRUE(wait_state(id, SessionState::Kind::Done, 30000ms));

  auto rec = model.recording(id);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->finish_bodies.size(), 1u);
  auto finish = json::parse(rec->finish_bodies[0]).value();
  const json::Value* expected = finish.find_first("expectedChunks");
  ASSERT_TRUE(expected);
  for (const char* track : {"ours", "theirs"}) {
    auto& got = rec->chunks[track];
    ASSERT_EQ(got.size(), 5u) << track;
    EXPECT_EQ(expected->find_first(track)->as_number().to_u32(), 5u) << track;
    for (auto& [n, bytes] : got) {
      EXPECT_EQ(bytes, read_file(session_dir(id) / track / chunk_file_name(n))) << track << n;
      auto d = decode_flac(bytes);
      ASSERT_TRUE(d.ok) << d.error;
      // A chunk is cut once 480,000 samples have gathered, so it ends with the rest of a packet.
      if (n < 4) {
        EXPECT_GE(d.samples.size(), 480000u) << track << n;
        EXPECT_LT(d.samples.size(), 480000u + 16000u) << track << n;
      } else {
        EXPECT_LT(d.samples.size(), 480000u) << track << n;
      }
    }
  }
  // The tone's first loud sample in each track, in seconds from the start of the recording.
  auto onset_of = [&](const char* track) {
    std::vector<std::int16_t> all;
    for (auto& [n, bytes] : rec->chunks[track]) {
      auto d = decode_flac(bytes);
      all.insert(all.end(), d.samples.begin(), d.samples.end());
    }
    std::size_t i = 0;
    while (i < all.size() && std::abs(all[i]) < 3000) ++i;
    return static_cast<double>(i) / 16000.0;
  };
  MonoTime tone_started{std::chrono::nanoseconds(tone_instant->load())};
  EXPECT_GE(seconds_between(started, tone_started), 47.3 - 1e-6);  // the simulator's timeline is never early
  // Where each device's clock puts its first tone frame. A device read late gets the new signal
  // for the frames it still held, so the two need not be the same instant: alignment is each
  // track keeping its device's time, whenever its capture thread ran.
  auto device_onset = [&](const char* endpoint) -> std::optional<double> {
    auto streams = trace->streams(endpoint);
    if (streams.size() != 1 || !streams[0].first_loud_at()) return std::nullopt;
    return seconds_between(started, *streams[0].first_loud_at());
  };
  auto ours_device = device_onset("mic-1"), theirs_device = device_onset("out-1");
  ASSERT_TRUE(ours_device && theirs_device);
  double ours = onset_of("ours"), theirs = onset_of("theirs");
  // Within 150 ms: the writer leaves breaks under 100 ms unfilled; the rest is the resampler.
  EXPECT_NEAR(ours - theirs, *ours_device - *theirs_device, 0.150)
      << "ours at " << ours << " s, theirs at " << theirs << " s; the devices had them at " << *ours_device
      << " s and " << *theirs_device << " s";
  // Each against its own device, within the 300 ms the instant itself was given before.
  EXPECT_NEAR(ours, *ours_device, 0.300);
  EXPECT_NEAR(theirs, *theirs_device, 0.300);
  auto stored = store_load_session(*store, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->phase, SessionPhase::Done);
  EXPECT_EQ(stored->stop_trigger, "manual");
  EXPECT_TRUE(logs.contains("session " + id + ": stop (manual)"));
  EXPECT_TRUE(logs.contains("session " + id + ": stopped after 13"));
}

}  // namespace
}  // namespace vornu::testing

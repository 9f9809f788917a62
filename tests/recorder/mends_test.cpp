// The recorder's guards: a reopen keeps its session live, microphone switches run one at a
// time, the live entry survives discards and sweeps, an abnormal capture close keeps the
// chunks, and one stored session is taken up by one recovery at a time.
#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/recorder/capture_slots.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "fixture.hpp"
#include "support/service_model.hpp"

namespace vornu::testing {
namespace {

class Guards : public RecorderFixture {
 protected:
  // The hook is installed before SetUp builds the recorder, so the model is in place for the first
  // request.
  Guards() { server.set_model(model.hook()); }
  void SetUp() override {
    RecorderConfig c;
    // One-second chunks put files on disk soon after a start, which the tests that wait for chunks
    // depend on.
    c.chunk_seconds = 1.0;
    make_recorder(server.base_url(), std::move(c));
  }
  std::string start_ok() {
    StartOutcome o = run(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
    EXPECT_EQ(o.kind, StartOutcome::Kind::Started);
    return o.session_id;
  }
  // Returns a copy taken under the state lock, so a caller can examine it after the lock is gone.
  // An unknown id gives nullopt.
  std::optional<SessionEntry> entry(const std::string& id) {
    auto lk = recorder->lock_state();
    auto& sessions = recorder->state(lk).sessions;
    auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  std::size_t chunk_files(const std::string& id, const char* track) {
    std::size_t n = 0;
    // With the error code, a track folder that does not exist yet counts as zero files instead of
    // throwing, so this can be polled right after a start.
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(session_dir(id) / track, ec))
      n += e.path().extension() == ".flac";
    return n;
  }

  ServiceModel model;  // outlives the server, which calls it
  StandInServer server;
};

TEST_F(Guards, AReopenAfterResumeKeepsTheSessionLiveAndAStopDuringItLeavesNothingCapturing) {
  std::string id = start_ok();
  for (int round = 0; round < 3; ++round) {
    // The reopen runs as its own task, so the start and the status check below can fall in the
    // middle of it.
    auto reopen = runtime.spawn("reopen", reopen_live_sources(recorder));
    // Live throughout: a start is refused and the status says recording.
    EXPECT_EQ(run(start_session(recorder, std::nullopt, StartTrigger::Manual, false)).kind,
              StartOutcome::Kind::AlreadyActive);
    EXPECT_TRUE(recorder_status(*recorder).recording);
    ASSERT_TRUE(reopen.wait_blocking(60s));
  }
  // A reopen that left its old stream running would show here as more than one stream.
  EXPECT_EQ(sys->started_streams("mic-1"), 1);
  // A stop that meets a reopen half-way: whichever ends first, nothing is left capturing.
  auto reopen = runtime.spawn("reopen", reopen_live_sources(recorder));
  run(stop_recording(recorder));
  ASSERT_TRUE(reopen.wait_blocking(60s));
  // Polled, because the streams may take a moment to end after both tasks have returned.
  EXPECT_TRUE(eventually([&] { return sys->started_streams("mic-1") == 0 && sys->started_streams("out-1") == 0; }));
  EXPECT_FALSE(recorder_status(*recorder).recording);
}

TEST_F(Guards, MicrophoneSwitchesRunOneAtATime) {
  sys->add_endpoint(sim_mic("mic-2", sim::Signal::noise(-30)));
  std::string id = start_ok();
  std::vector<rt::TaskHandle> switches;
  // Even rounds ask for mic-2 and odd ones for the default device. All four are spawned before any
  // is awaited, so they compete for the same slot.
  for (int i = 0; i < 4; ++i)
    switches.push_back(runtime.spawn("switch", switch_live_microphone(recorder, i % 2 ? DeviceChoice::default_device()
                                                                                     : DeviceChoice::endpoint("mic-2"))));
  for (auto& s : switches) ASSERT_TRUE(s.wait_blocking(60s));
  // Four messages mean that each request was carried out, none dropped or merged with another.
  EXPECT_EQ(logs.count("microphone switched to the"), 4u);
  EXPECT_FALSE(logs.contains("no microphone in this one"));
  // The streams of both microphones are added up, so the check holds whichever switch happens to
  // run last.
  EXPECT_EQ(sys->started_streams("mic-1") + sys->started_streams("mic-2"), 1);
  {
    auto lk = recorder->lock_state();
    auto& slots = recorder->state(lk).live->slots;
    // Overlapping switches could leave two slots for this track, or none. The enclosing block
    // releases the lock before the stop.
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](auto& s) { return s.track == Track::Ours; }), 1);
  }
  run(stop_recording(recorder));
}

TEST_F(Guards, TheLiveSessionSurvivesDiscardsAndSweeps) {
  std::string id = start_ok();
  EXPECT_FALSE(discard_session(*recorder, id));
  // The same id in capitals names the same folder on Windows, whose file names ignore case; the
  // folder made here in capitals stands for it on this file system.
  std::string upper = id;
  // toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  stdfs::create_directories(session_dir(upper));
  EXPECT_FALSE(discard_session(*recorder, upper));
  EXPECT_TRUE(stdfs::exists(session_dir(upper)));
  // Both spellings must lead to the same answer, or one session could be attached twice.
  EXPECT_EQ(attach_stored_session(*recorder, upper), attach_stored_session(*recorder, id));
  // The capitals folder has served its purpose and goes before the sweep, which then meets only
  // the real one.
  stdfs::remove_all(session_dir(upper));
  clock->shift_utc(std::chrono::hours(24 * 31));  // older than the retention period
  sweep_old_sessions(*recorder);
  ASSERT_TRUE(entry(id));
  EXPECT_EQ(entry(id)->state, SessionState::recording());
  EXPECT_TRUE(stdfs::exists(session_dir(id) / "session.json"));
  run(stop_recording(recorder));
  EXPECT_FALSE(logs.contains("deleted from this PC"));
}

// A source whose stop throws: the capture close ends abnormally.
class ThrowingSource final : public AudioSource {
 public:
  // Starting succeeds with an empty SourceInfo and delivers no packets, so the failure shows only
  // when the source is stopped.
  StartResult start_capture(std::shared_ptr<PacketSink>, std::shared_ptr<SourceEventSink>) override {
    return SourceInfo{};
  }
  void start_capture_then(std::shared_ptr<PacketSink>, std::shared_ptr<SourceEventSink>,
                          std::function<void(StartResult)> done) override {
    // Called at once on the caller's thread, before start_capture_then returns.
    done(SourceInfo{});
  }
  void stop_capture() override { throw std::runtime_error("stop failed"); }
  void set_device(DeviceChoice) override {}
  void set_target(SystemAudioTarget) override {}
};

TEST_F(Guards, AnAbnormalCaptureCloseKeepsASessionThatHasChunks) {
  std::string id = start_ok();
  // Both tracks need chunks on disk before the close fails, since the session is then judged by
  // what was already written.
  ASSERT_TRUE(eventually([&] { return chunk_files(id, "ours") >= 2 && chunk_files(id, "theirs") >= 2; }));
  {
    auto lk = recorder->lock_state();
    // Placed at the front, the throwing source stands ahead of the real ones in the slot list. The
    // slot owns it through the unique_ptr.
    recorder->state(lk).live->slots.insert(recorder->state(lk).live->slots.begin(),
                                           CaptureSlot{std::make_unique<ThrowingSource>(), nullptr, nullptr, Track::Ours});
  }
  run(stop_recording(recorder));
  EXPECT_TRUE(logs.contains("session " + id + ": capture close ended abnormally; counts from the record ours="));
  auto e = entry(id);
  ASSERT_TRUE(e);
  // An abnormal close alone must not turn a session with audio into a failed one; the entry, the
  // stored record and the log are each checked for that.
  EXPECT_NE(e->state, SessionState::failed(SessionFailure::no_audio_captured()));
  auto rec = session_record_snapshot(*e->uploader);
  EXPECT_NE(rec.error, std::optional<std::string>("no audio captured"));
  EXPECT_FALSE(logs.contains("failed: no audio captured"));
}

TEST_F(Guards, AnAbnormalCaptureCloseWithoutChunksIsNoAudioCaptured) {
  RecorderConfig c;
  // Replaces the recorder from SetUp. At 20 times real time a 600 s chunk needs 30 s to fill, far
  // longer than this test records.
  c.chunk_seconds = 600.0;  // no chunk before the stop
  make_recorder(server.base_url(), std::move(c));
  std::string id = start_ok();
  {
    auto lk = recorder->lock_state();
    recorder->state(lk).live->slots.push_back(CaptureSlot{std::make_unique<ThrowingSource>(), nullptr, nullptr, Track::Ours});
  }
  run(stop_recording(recorder));
  EXPECT_EQ(entry(id)->state, SessionState::failed(SessionFailure::no_audio_captured()));
}

TEST_F(Guards, OneStoredSessionIsTakenByOneRecoveryAtATime) {
  // A session of an earlier run, with one written chunk.
  const std::string id = "5e0000aa-0000-4000-8000-0000000000aa";
  // The record and its chunk are written straight to the store, so the recorder finds a session it
  // did not start, left in the Uploading phase.
  SessionRecord r;
  r.id = id;
  r.started_at = clock->utc_now();
  r.server_base = server.base_url() + "/";
  r.phase = SessionPhase::Uploading;
  ASSERT_TRUE(store_save_session(*store, r));
  auto ours = session_dir(id) / "ours";
  stdfs::create_directories(ours);
  // 16000 zero samples make one second of silence at 16 kHz, enough for a decodable chunk.
  auto flac = encode_flac_chunk(std::vector<std::int16_t>(16000, 0));
  ASSERT_TRUE(flac);
  { std::ofstream(ours / "00000.flac", std::ios::binary) << *flac; }
  // The status request is slow, so the passes overlap.
  model.script_faults(Endpoint::Status, {Fault::late(400ms), Fault::late(400ms), Fault::late(400ms), Fault::late(400ms)});
  // Each result is shared with its task, so a pass still running when an assertion ends the test
  // early does not write into a destroyed vector.
  std::vector<std::shared_ptr<std::vector<std::pair<std::string, SessionOutcome>>>> results;
  std::vector<rt::TaskHandle> passes;
  for (int i = 0; i < 4; ++i) {
    auto out = std::make_shared<std::vector<std::pair<std::string, SessionOutcome>>>();
    results.push_back(out);
    // The lambda captures nothing and takes its values as parameters: those are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at its first
    // suspension.
    passes.push_back(runtime.spawn("pass", [](std::shared_ptr<Recorder> rc, auto out) -> rt::Task<void> {
      *out = co_await recover_sessions(rc, false);
    }(recorder, out)));
  }
  for (auto& p : passes) {
    bool ended = p.wait_blocking(20s);
    // A pass that hangs is described before the assertion ends the test: logs, requests and the
    // recovery state show where it stopped.
    if (!ended) {
      for (auto& l : logs.lines()) std::cerr << l.target << " " << l.message << "\n";
      for (auto& q : server.requests()) std::cerr << q.method << " " << q.path << "\n";
      auto lk = recorder->lock_state();
      std::cerr << "in_recovery " << recorder->state(lk).in_recovery.size() << " resuming " << recorder->state(lk).resuming << "\n";
    }
    ASSERT_TRUE(ended);
  }
  std::size_t taken = 0;
  // One pass reports the session and the other three come back empty, so the sizes add up to 1.
  for (auto& res : results) taken += res->size();
  EXPECT_EQ(taken, 1u);
  // Each comparison adds 0 or 1. A single status request confirms that no second pass worked on
  // the session unreported.
  std::size_t status_gets = 0;
  for (auto& q : server.requests()) status_gets += q.method == "GET" && q.path == "/api/recordings/" + id;
  EXPECT_EQ(status_gets, 1u);
  auto lk = recorder->lock_state();
  // The claim on the session must be given up at the end, or a later recovery would find it still
  // taken.
  EXPECT_TRUE(recorder->state(lk).in_recovery.empty());
  EXPECT_EQ(recorder->state(lk).resuming, 0u);
}

}  // namespace
}  // namespace vornu::testing

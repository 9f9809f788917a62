// A recording meets the machine's troubles: a lost device, a format change, a chunk that
// cannot be written, a sleep; and the recorder's own guards around starts, reopens and stops.
#include "chunks/flac_check.hpp"
#include "core/recorder/capture_slots.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "fixture.hpp"
#include "recording_service.hpp"

namespace vornu::testing {
namespace {

class Faults : public RecorderFixture {
 protected:
  Faults() : service(server) {}
  // The service goes before the server would: stop the server first.
  ~Faults() override { server.stop(); }
  void SetUp() override {
    RecorderConfig c;
    c.chunk_seconds = 2.0;  // short chunks: many of them in a few seconds
    make_recorder(server.base_url(), std::move(c));
  }
  std::string start_ok() {
    StartOutcome o = run(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
    EXPECT_EQ(o.kind, StartOutcome::Kind::Started);
    return o.session_id;
  }
  void wait_sim(std::chrono::nanoseconds d) {
    MonoTime until = sys->now() + d;
    while (sys->now() < until) std::this_thread::sleep_for(1ms);
  }
  SessionState state_of(const std::string& id) {
    auto s = recorder_status(*recorder);
    if (s.current && s.current->id == id) return s.current->state;
    for (auto& e : s.sessions)
      if (e.id == id) return e.state;
    return SessionState::failed(SessionFailure::refused("no entry"));
  }
  std::optional<SessionNotice> notice_of(const std::string& id) {
    auto s = recorder_status(*recorder);
    if (s.current && s.current->id == id) return s.current->notice;
    return std::nullopt;
  }
  std::size_t service_chunks(const std::string& id, const char* track) {
    auto r = service.recording(id);
    return r ? r->chunks[track].size() : 0;
  }
  // Every chunk the service holds decodes, and they are numbered without a hole.
  void expect_intact(const std::string& id, const char* track, std::size_t at_least) {
    auto r = service.recording(id);
    ASSERT_TRUE(r);
    auto& chunks = r->chunks[track];
    EXPECT_GE(chunks.size(), at_least) << track;
    std::uint32_t want = 0;
    for (auto& [n, bytes] : chunks) {
      EXPECT_EQ(n, want++) << track;
      EXPECT_TRUE(decode_flac(bytes).ok) << track << n;
    }
  }

  StandInServer server;
  RecordingService service;
};

TEST_F(Faults, DISABLED_ALostMicrophoneLeavesTheOtherTrackRecording) {
  prefs->keep = true;
  std::string id = start_ok();
  ASSERT_TRUE(eventually([&] { return service_chunks(id, "ours") >= 2; }));
  sys->remove_endpoint("mic-1");
  ASSERT_TRUE(eventually([&] { return notice_of(id) == SessionNotice::source_lost(Track::Ours); }));
  std::size_t theirs_before = service_chunks(id, "theirs");
  ASSERT_TRUE(eventually([&] { return service_chunks(id, "theirs") >= theirs_before + 2; }));
  run(stop_recording(recorder));
  ASSERT_TRUE(eventually([&] { return state_of(id).kind == SessionState::Kind::Done; }, 20000ms));
  expect_intact(id, "ours", 2);
  expect_intact(id, "theirs", theirs_before + 2);
  EXPECT_TRUE(logs.contains("session " + id + ": ours: Lost"));
}

TEST_F(Faults, DISABLED_AFormatChangeIsFollowedAndCounted) {
  std::string id = start_ok();
  ASSERT_TRUE(eventually([&] { return service_chunks(id, "ours") >= 1; }));
  auto spec = sim_mic("mic-1", sim::Signal::noise(-30), 1);
  spec.mix_format = float_format(1, 44100);
  sys->add_endpoint(spec, true);  // replaces the device: its stream is invalidated
  ASSERT_TRUE(eventually([&] { return logs.contains("session " + id + ": ours: Reopened"); }));
  std::size_t before = service_chunks(id, "ours");
  ASSERT_TRUE(eventually([&] { return service_chunks(id, "ours") >= before + 2; }));
  run(stop_recording(recorder));
  ASSERT_TRUE(eventually([&] { return state_of(id).kind == SessionState::Kind::Done; }, 20000ms));
  EXPECT_TRUE(logs.contains("44100 Hz / 1 ch"));
  EXPECT_TRUE(logs.contains("formatChanges=1"));
  expect_intact(id, "ours", before + 2);
}

TEST_F(Faults, DISABLED_AChunkThatCannotBeWrittenStopsTheSession) {
  prefs->keep = true;
  std::string id = start_ok();
  ASSERT_TRUE(eventually([&] { return service_chunks(id, "ours") >= 2; }));
  // The track folder becomes unwritable: moved aside, a plain file in its place (root ignores
  // permission bits, so a read-only folder alone would not fail here).
  auto ours = session_dir(id) / "ours";
  stdfs::rename(ours, session_dir(id) / "ours.kept");
  { std::ofstream(ours) << "not a folder"; }
  ASSERT_TRUE(eventually([&] { return state_of(id).kind != SessionState::Kind::Recording; }, 20000ms));
  EXPECT_FALSE(recorder_status(*recorder).recording);
  auto s = recorder_status(*recorder);
  ASSERT_TRUE(s.current);
  ASSERT_TRUE(s.current->notice);
  EXPECT_EQ(s.current->notice->kind, SessionNotice::Kind::DiskFailed);
  EXPECT_TRUE(logs.contains("session " + id + ": ours: "));
  // What was written before the failure is intact on the service.
  auto r = service.recording(id);
  ASSERT_TRUE(r);
  for (auto& [n, bytes] : r->chunks["ours"]) {
    if (n < 2) EXPECT_EQ(bytes, read_file(session_dir(id) / "ours.kept" / chunk_file_name(n)));
  }
}

TEST_F(Faults, DISABLED_SleepOverTwelveSecondsKeepsTheSessionAndFillsTheGap) {
  prefs->keep = true;
  std::string id = start_ok();
  ASSERT_TRUE(eventually([&] { return service_chunks(id, "ours") >= 1; }));
  // The computer sleeps: no device delivers, and the wall clock steps by 20 s.
  sys->set_paused("mic-1", true);
  sys->set_paused("out-1", true);
  wait_sim(20s);
  clock->shift_utc(20s);
  sys->set_paused("mic-1", false);
  sys->set_paused("out-1", false);
  // The wake handling reopens the sources; meanwhile the session stays live.
  run(reopen_live_sources(recorder));
  EXPECT_TRUE(logs.contains("session " + id + ": reopening sources after resume"));
  EXPECT_EQ(recording_session_id(*recorder), id);
  wait_sim(3s);
  run(stop_recording(recorder));
  ASSERT_TRUE(eventually([&] { return state_of(id).kind == SessionState::Kind::Done; }, 20000ms));
  // The gap is filled with silence: the chunks run on without a hole and the tracks stay aligned.
  expect_intact(id, "ours", 11);
  expect_intact(id, "theirs", 11);
  EXPECT_TRUE(logs.contains("gaps=1/"));
}

TEST_F(Faults, TwoStartsAtOnceGiveOneSession) {
  service.fault = [](const RecordedRequest& r) -> std::optional<Reply> {  // registration takes a while
    if (r.path == "/api/recordings") return Reply{201, {}, "{}", 300ms};
    return std::nullopt;
  };
  auto first = runtime.spawn("first", [](std::shared_ptr<Recorder> r) -> rt::Task<void> {
    co_await start_session(r, std::nullopt, StartTrigger::Manual, false);
  }(recorder));
  ASSERT_TRUE(eventually([&] { return recorder_status(*recorder).recording; }));
  StartOutcome second = run(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
  EXPECT_EQ(second.kind, StartOutcome::Kind::AlreadyActive);
  EXPECT_TRUE(logs.contains("start ignored: already starting or recording"));
  first.wait_blocking(10s);
}

TEST_F(Faults, ACancelledStartNeverStaysStarting) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  service.fault = [first](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path == "/api/recordings" && first->exchange(false)) return Reply{201, {}, "{}", 30000ms};
    return std::nullopt;
  };
  auto task = runtime.spawn("start", [](std::shared_ptr<Recorder> r) -> rt::Task<void> {
    co_await start_session(r, std::nullopt, StartTrigger::Manual, false);
  }(recorder));
  ASSERT_TRUE(eventually([&] {
    for (auto& r : server.requests())
      if (r.path == "/api/recordings") return true;
    return false;
  }));
  EXPECT_TRUE(recorder_status(*recorder).recording);
  task.cancel();
  ASSERT_TRUE(task.wait_blocking(10s));
  EXPECT_FALSE(recorder_status(*recorder).recording);
  EXPECT_EQ(recorder_busy(*recorder), 0u);
  std::string id = start_ok();  // and the next start goes ahead
  run(stop_recording(recorder));
}

}  // namespace
}  // namespace vornu::testing

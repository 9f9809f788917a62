// Sessions of earlier runs: their chunk files, their registration, the retention sweep.
#include <fstream>

#include "fixture.hpp"
#include "core/recorder/stored_sessions.hpp"

namespace vornu::testing {
namespace {

constexpr const char* sid = "0b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";

// Makes the parent folders first, so a chunk can be placed for a session that has no folder yet.
// The stream is a temporary, so the file is written and closed by the end of the statement, before
// the code under test looks for it.
void touch(const stdfs::path& p, std::string_view bytes = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The wall clock stands still on a whole second (the record keeps whole seconds), so a session
// can be made exactly thirty days old for the sweep; the monotonic clock is the simulated system's.
class FrozenWallClock final : public Clock {
 public:
  // Reads the inner clock once and drops the fraction of a second, so a start time computed from
  // this clock survives the round trip through the record unchanged.
  explicit FrozenWallClock(std::shared_ptr<Clock> inner) : inner_(std::move(inner)), at_(std::chrono::floor<std::chrono::seconds>(inner_->utc_now())) {}
  UtcTime utc_now() const override { return at_; }
  MonoTime monotonic_now() const override { return inner_->monotonic_now(); }

 private:
  // Must stay declared before at_: members are initialised in this order, and at_ reads the time
  // through inner_ because the parameter has already been moved from.
  std::shared_ptr<Clock> inner_;
  UtcTime at_;
};

class StoredSessions : public RecorderFixture {
 protected:
  // Builds the recorder twice. The first supplies the services and the clock that FrozenWallClock
  // wraps; the second shares those services but runs on the frozen clock.
  void SetUp() override {
    make_recorder("http://127.0.0.1:9");
    wall = std::make_shared<FrozenWallClock>(recorder->clock);
    RecorderServices s;
    s.runtime = &runtime;
    s.api = recorder->api;
    s.store = recorder->store;
    s.platform = recorder->platform;
    s.prefs = recorder->prefs;
    s.clock = wall;
    recorder = Recorder::create(std::move(s), recorder->config);
  }
  std::shared_ptr<FrozenWallClock> wall;

  // Saves a minimal record and returns a copy. A test that changes the copy afterwards has to save
  // it again before attaching.
  SessionRecord stored(std::string id, SessionPhase phase, UtcTime started) {
    SessionRecord r;
    r.id = std::move(id);
    r.started_at = started;
    r.server_base = "http://127.0.0.1:9";
    r.phase = phase;
    EXPECT_TRUE(store_save_session(*store, r));
    return r;
  }
};

TEST_F(StoredSessions, ChunkFilesOnDiskAreReadStrictly) {
  auto ours = session_dir(sid) / "ours";
  // Digits followed by a lower-case ".flac" count, with or without padding: "7.flac" and
  // "007.flac" both mean chunk 7, which is listed once. A sign, a further suffix, an upper-case
  // extension or a number beyond 32 bits rules a file out.
  for (const char* name : {"00000.flac", "00001.flac", "00001.flac.part", "00002.flac.corrupt", "notes.txt", "7.flac",
                           "007.flac", ".flac", "+8.flac", "00009.FLAC", "4294967294.flac", "4294967295.flac",
                           "4294967296.flac"})
    touch(ours / name);
  touch(session_dir(sid) / "theirs" / "00003.flac");
  auto got = chunks_on_disk(*store, sid);
  // 4294967295 is a valid file name but its count would not fit in 32 bits: left out.
  EXPECT_EQ(got[Track::Ours], (std::vector<std::uint32_t>{0, 1, 7, 4294967294u}));
  EXPECT_EQ(got[Track::Theirs], (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(chunks_on_disk(*store, "not-an-id").empty());
}

TEST_F(StoredSessions, AttachMergesFilesIntoTheRecordOnceAndKeepsFlags) {
  SessionRecord r = stored(sid, SessionPhase::Recording, clock->utc_now());
  // The flag says whether a chunk is uploaded. With files 0 to 3 on disk, the merge adds 2 and 3
  // as not uploaded and leaves 0 and 1 as they were: four chunks, one uploaded.
  r.chunks["ours"] = {{0, true}, {1, false}};
  r.dropped["ours"] = {2};
  ASSERT_TRUE(store_save_session(*store, r));
  for (int i = 0; i < 4; ++i) touch(session_dir(sid) / "ours" / chunk_file_name(i));
  auto sub = recorder->subscribe_status();
  // The lambda holds the captures its coroutine uses and lasts until the end of this statement, so
  // the task has to finish inside run.
  auto up = run([&]() -> rt::Task<std::shared_ptr<SessionUploader>> { co_return attach_stored_session(*recorder, sid); }());
  ASSERT_TRUE(up);
  EXPECT_TRUE(sub.has_changed());
  auto rec = session_record_snapshot(*up);
  EXPECT_EQ(rec.chunks["ours"], (std::map<std::uint32_t, bool>{{0, true}, {1, false}, {2, false}, {3, false}}));
  auto status = recorder_status(*recorder);
  ASSERT_EQ(status.sessions.size(), 1u);
  EXPECT_EQ(status.sessions[0].state, SessionState::uploading());  // recording on disk: the program ended
  EXPECT_TRUE(status.sessions[0].resumed);
  EXPECT_EQ(status.sessions[0].chunks, 4u);
  EXPECT_EQ(status.sessions[0].uploaded, 1u);
  // A file that appears after the first attach. The second attach returns the same uploader
  // without merging again, so the count stays at four.
  touch(session_dir(sid) / "ours" / chunk_file_name(4));
  auto again = run([&]() -> rt::Task<std::shared_ptr<SessionUploader>> { co_return attach_stored_session(*recorder, sid); }());
  EXPECT_EQ(again, up);
  EXPECT_EQ(session_record_snapshot(*again).chunks["ours"].size(), 4u);
}

TEST_F(StoredSessions, AttachStatesFollowThePhase) {
  SessionRecord r = stored(sid, SessionPhase::Failed, clock->utc_now());
  r.error = "processing failed";
  ASSERT_TRUE(store_save_session(*store, r));
  auto up = run([&]() -> rt::Task<std::shared_ptr<SessionUploader>> { co_return attach_stored_session(*recorder, sid); }());
  ASSERT_TRUE(up);
  EXPECT_EQ(recorder_status(*recorder).sessions.at(0).state,
            SessionState::failed(SessionFailure::server_failed("processing failed")));
  // An id with no stored record gives a null uploader.
  EXPECT_FALSE(run([&]() -> rt::Task<std::shared_ptr<SessionUploader>> {
    co_return attach_stored_session(*recorder, "1b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3");
  }()));
}

TEST_F(StoredSessions, SweepDeletesAtThirtyDaysAndLeavesSessionsInUse) {
  UtcTime now = wall->utc_now();
  const char* old_id = "1b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  const char* young_id = "2b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  const char* busy_id = "3b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  const char* recovering_id = "4b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  const char* late_id = "5b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  // The limit is inclusive: a session exactly retention_period old is deleted, and one a second
  // younger stays. The busy and recovering sessions are past the limit, so just their use keeps
  // them.
  stored(old_id, SessionPhase::Failed, now - retention_period);
  stored(young_id, SessionPhase::Uploading, now - retention_period + 1s);
  stored(busy_id, SessionPhase::Uploading, now - retention_period - 1s);
  stored(recovering_id, SessionPhase::Uploading, now - retention_period - 1s);
  SessionRecord late;
  late.id = late_id;
  late.started_at = UtcTime::max() - 1s;  // thirty days later cannot be represented
  late.server_base = "x";
  store_save_session(*store, late);
  run([&]() -> rt::Task<void> {
    attach_stored_session(*recorder, busy_id);  // an entry in Uploading: this run is busy with it
    co_return;
  }());
  {
    // This session is not attached, so its place in in_recovery is what protects it. The scope
    // releases the state lock before the sweep runs.
    auto lk = recorder->lock_state();
    recorder->state(lk).in_recovery.insert(recovering_id);
  }
  // The sweep takes its time from the frozen clock, the same instant as now above, which makes the
  // one-second margins exact.
  sweep_old_sessions(*recorder);
  EXPECT_FALSE(stdfs::exists(session_dir(old_id)));  // exactly thirty days old
  EXPECT_TRUE(logs.contains("session " + std::string(old_id) + ": deleted from this PC 30 days after it was recorded (Failed)"));
  for (auto id : {young_id, busy_id, recovering_id, late_id}) EXPECT_TRUE(stdfs::exists(session_dir(id))) << id;
}

}  // namespace
}  // namespace vornu::testing

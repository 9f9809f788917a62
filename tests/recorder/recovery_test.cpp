// Stored sessions brought to their end against the stand-in service: what the service already
// holds is not sent again, and a recording the service was asked to process again is followed
// to its verdict.
#include <fstream>

#include "core/recorder/stored_sessions.hpp"
#include "fixture.hpp"
#include "support/service_model.hpp"

namespace vornu::testing {
namespace {

constexpr const char* sid = "6e0000aa-0000-4000-8000-0000000000bb";

class Recovery : public RecorderFixture {
 protected:
  Recovery() { server.set_model(model.hook()); }
  void SetUp() override { make_recorder(server.base_url()); }

  SessionRecord stored(SessionPhase phase) {
    SessionRecord r;
    r.id = sid;
    r.started_at = clock->utc_now();
    r.server_base = server.base_url();
    r.phase = phase;
    return r;
  }
  // A real chunk of a second of noise-like samples that differ per number.
  std::string write_chunk(Track t, std::uint32_t n) {
    std::vector<std::int16_t> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * (n + 3) * 7919) % 2000);
    auto flac = encode_flac_chunk(samples);
    EXPECT_TRUE(flac);
    auto dir = session_dir(sid) / std::string(track_word(t));
    stdfs::create_directories(dir);
    std::ofstream(dir / chunk_file_name(n), std::ios::binary) << *flac;
    return *flac;
  }
  SessionState state_of(const std::string& id) {
    for (auto& e : recorder_status(*recorder).sessions)
      if (e.id == id) return e.state;
    return SessionState::failed(SessionFailure::refused("no entry"));
  }

  ServiceModel model;  // outlives the server, which calls it
  StandInServer server;
};

TEST_F(Recovery, TheServiceHoldingsDecideWhatIsSentAgain) {
  prefs->keep = true;  // the record stays to be read afterwards
  model.add_recording(sid);
  std::map<std::uint32_t, std::string> bytes;
  for (std::uint32_t n : {0u, 1u, 2u, 3u}) bytes[n] = write_chunk(Track::Ours, n);
  // The service got 0, 1, 2 and 5 (which this computer gave up since); the record thinks 3
  // was sent and 1 was not, and has not heard of 2.
  for (std::uint32_t n : {0u, 1u, 2u}) model.hold_chunk(sid, "ours", n, bytes[n]);
  model.hold_chunk(sid, "ours", 5, "fLaC lost");
  SessionRecord r = stored(SessionPhase::Uploading);
  r.chunks["ours"] = {{0, true}, {1, false}, {3, true}};
  r.dropped["ours"] = {5};
  ASSERT_TRUE(store_save_session(*store, r));

  auto outcomes = run(recover_sessions(recorder, false));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second.kind, SessionOutcome::Kind::Done) << session_outcome_debug(outcomes[0].second);
  EXPECT_TRUE(logs.contains("session " + std::string(sid) + ": recovery: the server holds 4 chunk(s); 1 to send"));

  auto rec = model.recording(sid);
  ASSERT_TRUE(rec);
  // Only the chunk the service lacked went out, once; the rest was never sent again.
  EXPECT_EQ(rec->puts["ours"], (std::map<std::uint32_t, std::uint32_t>{{3, 1}}));
  EXPECT_EQ(rec->chunks["ours"][3], bytes[3]);
  EXPECT_TRUE(rec->puts["theirs"].empty());
  ASSERT_EQ(rec->finish_bodies.size(), 1u);
  auto finish = json::parse(rec->finish_bodies[0]).value();
  EXPECT_EQ(finish.find_last("expectedChunks")->find_last("ours")->as_number().to_u32(), 4u);
  EXPECT_FALSE(finish.find_last("expectedChunks")->find_last("theirs"));

  auto saved = store_load_session(*store, sid);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->phase, SessionPhase::Done);
  EXPECT_EQ(saved->chunks["ours"], (std::map<std::uint32_t, bool>{{0, true}, {1, true}, {2, true}, {3, true}}));
  EXPECT_EQ(saved->dropped["ours"], (std::vector<std::uint32_t>{5}));
}

TEST_F(Recovery, WithoutAStatusWhatIsPendingIsSent) {
  model.add_recording(sid);
  for (std::uint32_t n : {0u, 1u}) write_chunk(Track::Ours, n);
  write_chunk(Track::Theirs, 0);
  SessionRecord r = stored(SessionPhase::Recording);
  r.chunks["ours"] = {{0, true}};  // an answer that reached this computer before it went down
  model.hold_chunk(sid, "ours", 0, "fLaC earlier");
  ASSERT_TRUE(store_save_session(*store, r));
  model.script_faults(Endpoint::Status, {Fault::http(503)});

  auto outcomes = run(recover_sessions(recorder, false));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].second.kind, SessionOutcome::Kind::Done) << session_outcome_debug(outcomes[0].second);
  EXPECT_TRUE(logs.contains("session " + std::string(sid) + ": recovery: no status from the server ("));
  EXPECT_FALSE(logs.contains("the server holds"));
  auto rec = model.recording(sid);
  EXPECT_EQ(rec->puts["ours"], (std::map<std::uint32_t, std::uint32_t>{{1, 1}}));
  EXPECT_EQ(rec->puts["theirs"], (std::map<std::uint32_t, std::uint32_t>{{0, 1}}));
  EXPECT_FALSE(stdfs::exists(session_dir(sid)));
}

TEST_F(Recovery, AServerRetryIsFollowedToItsVerdict) {
  struct Case {
    const char* name;
    const char* final_status;
    bool keep;
    SessionState state;
    bool folder_stays;
    SessionPhase phase;
  } cases[] = {
      {"done", "done", false, SessionState::done("m-77"), false, SessionPhase::Done},
      {"done, originals kept", "done", true, SessionState::done("m-77"), true, SessionPhase::Done},
      {"failed", "failed", false, SessionState::failed(SessionFailure::server_failed("could not transcribe")), true,
       SessionPhase::Failed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    prefs->keep = c.keep;
    model.set_final_status(c.final_status, "could not transcribe");
    // A recording the service failed; the user asked it to process it again.
    model.add_recording(sid);
    model.set_recording_status(sid, "failed");
    write_chunk(Track::Ours, 0);
    SessionRecord r = stored(SessionPhase::Processing);
    r.meeting_id = "m-77";
    r.chunks["ours"] = {{0, true}};
    ASSERT_TRUE(store_save_session(*store, r));
    RecordedRequest retry;
    retry.method = "POST";
    retry.path = std::string("/api/recordings/") + sid + "/retry";
    retry.headers = {{"Authorization", std::string("Bearer ") + test_api_key}};
    ASSERT_EQ(model.handle(retry)->status, 202);

    run([](std::shared_ptr<Recorder> rc) -> rt::Task<void> {
      auto up = attach_stored_session(*rc, sid);
      EXPECT_TRUE(up);
      if (up) co_await follow_server_retry(sid, rc, up);
    }(recorder));
    EXPECT_EQ(state_of(sid), c.state);
    EXPECT_EQ(logs.contains("session " + std::string(sid) + ": retry done"), c.final_status == std::string("done"));
    EXPECT_EQ(stdfs::exists(session_dir(sid)), c.folder_stays);
    if (c.folder_stays) {
      auto saved = store_load_session(*store, sid);
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->phase, c.phase);
      if (c.phase == SessionPhase::Failed) {
        EXPECT_EQ(saved->error, "could not transcribe");
      }
    }
    // No chunk or finish is sent for a retry: the service has the recording.
    auto rec = model.recording(sid);
    EXPECT_TRUE(rec->puts["ours"].empty());
    EXPECT_TRUE(rec->finish_bodies.empty());
    // Ready for the next case: no entry, no folder.
    {
      auto lk = recorder->lock_state();
      recorder->state(lk).sessions.erase(sid);
    }
    std::error_code ec;
    stdfs::remove_all(session_dir(sid), ec);
  }
}

}  // namespace
}  // namespace vornu::testing

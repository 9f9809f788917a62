// The upload driver and the status polling: from a stopped session to the service's verdict.
#include <gtest/gtest.h>

#include <atomic>

#include "core/uploader/status_poll.hpp"
#include "core/uploader/upload_driver.hpp"
#include "fixture.hpp"

namespace vornu::uploader_test {
namespace {

using testing::Endpoint;
using testing::Fault;
using testing::RecordedRequest;
using testing::Reply;
using Driver = UploaderTest;

// Runs the whole path for both tracks: chunks sent, finish accepted, status polled until "done",
// folder deleted. FakeRecorder's keep flag stays false here, and that is what allows the deletion
// checked near the end.
TEST_F(Driver, FinishedSessionIsPolledToDoneAndItsFolderRemoved) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}, {Track::Theirs, 0}});
  // Two polls are answered as still processing and the third as done, which gives the three status
  // requests counted below.
  model.set_processing_polls(2);
  {
    // The registration named the meeting; the status answer carries it back on "done".
    auto copy = model.recording(id);
    ASSERT_TRUE(copy);
  }
  // Set after make_session has saved the record, so only the copy handed to start carries it.
  rec.meeting_id = "m-old";
  auto u = start(rec);
  auto recorder = std::make_shared<FakeRecorder>();
  auto result = runtime.block_on(
      upload_session(id, recorder, u, {{Track::Ours, 1}, {Track::Theirs, 1}}, std::nullopt));
  ASSERT_TRUE(result) << session_failure_fmt(result.error());
  EXPECT_EQ(*result, "m-old");  // no meetingId in the reply: the record's stays
  // Comparing the full list also proves that each phase was published once and in this order; a
  // repeated publish would fail the test.
  EXPECT_EQ(recorder->seen(), (std::vector<std::pair<std::string, UploadPhase>>{{id, UploadPhase::Uploading},
                                                                                {id, UploadPhase::Processing}}));
  EXPECT_FALSE(stdfs::exists(recordings / id));
  EXPECT_EQ(requests_to(server, Endpoint::Status).size(), 3u);
  // The folder is already gone, so the final phase can only be read from the uploader's record in
  // memory.
  EXPECT_EQ(session_record_snapshot(*u).phase, SessionPhase::Done);
}

TEST_F(Driver, KeepingTheAudioLeavesTheFolderWithItsDoneRecord) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}});
  auto u = start(rec);
  auto recorder = std::make_shared<FakeRecorder>();
  // Must be set before upload_session runs, because the driver asks the recorder whether to keep
  // the audio. The record is then loaded from disk, which shows that Done was saved and not just
  // held in memory.
  recorder->keep = true;
  ASSERT_TRUE(runtime.block_on(upload_session(id, recorder, u, {{Track::Ours, 1}, {Track::Theirs, 0}}, std::nullopt)));
  auto saved = store_load_session(*store, id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->phase, SessionPhase::Done);
  EXPECT_TRUE(stdfs::exists(path_of(id, Track::Ours, 0)));
}

// Calls uploader_status_retry directly, without chunks or a finish step, so each row tests how
// status replies alone are turned into an outcome, a phase and a stored error.
TEST_F(Driver, StatusWordsAndFailuresEndAsTheySay) {
  testing::LogCapture logs;
  // Longer than the 500 characters that are kept: the 600 letters must come back as 500, both in
  // the outcome and in the saved error.
  const std::string long_error(600, 'e');
  struct Case {
    std::vector<Reply> replies;  // in order; the last repeats
    std::expected<std::optional<std::string>, FinishOutcome> want;
    SessionPhase phase;
    std::optional<std::string> error;
  } cases[] = {
      {{Reply::json(200, R"({"status":"uploaded"})"), Reply::json(200, R"({"status":"done","meetingId":"m1"})")},
       std::optional<std::string>("m1"), SessionPhase::Done, std::nullopt},
      {{Reply::json(200, R"({"status":"failed","error":")" + long_error + R"("})")},
       std::unexpected(FinishOutcome::server_failed(std::string(500, 'e'))), SessionPhase::Failed, std::string(500, 'e')},
      {{Reply::json(200, R"({"status":"failed"})")}, std::unexpected(FinishOutcome::server_failed("processing failed")),
       SessionPhase::Failed, "processing failed"},
      {{Reply::json(200, R"({"status":"abandoned"})")}, std::unexpected(FinishOutcome::abandoned()), SessionPhase::Failed,
       "session is abandoned"},
      {{Reply::json(503, R"({"error":"busy"})"), Reply::json(200, R"({"meetingId":"x"})"),
        Reply::json(200, R"({"status":"done"})")},
       std::optional<std::string>(), SessionPhase::Done, std::nullopt},
      {{Reply::json(404, R"({"error":"not found"})")}, std::unexpected(FinishOutcome::refused("HTTP 404: not found")),
       SessionPhase::Uploading, std::nullopt},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string id = session_id(++n);
    // The record starts in Uploading, so the 404 row, which expects Uploading, shows that a
    // refused status check leaves the phase alone.
    auto rec = make_session(id, {});
    rec.phase = SessionPhase::Uploading;
    rec.speaker_events = std::vector<SpeakerEvent>{{0, 1, "A"}};
    // The route stays registered after this pass of the loop and is called from the server's side,
    // so the counter is shared and atomic and the replies are captured by value.
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    auto replies = c.replies;
    server.route("GET", fmt::format("/api/recordings/{}", id), [calls, replies](const RecordedRequest&) {
      // Clamps the index to the last reply. With three replies, calls 0, 1 and 2 get their own and
      // call 3 gets the third again.
      std::size_t i = (*calls)++;
      return replies[std::min(i, replies.size() - 1)];
    });
    auto u = start(rec);
    auto got = runtime.block_on(uploader_status_retry(u));
    EXPECT_EQ(got, c.want) << n;
    auto snap = session_record_snapshot(*u);
    EXPECT_EQ(snap.phase, c.phase) << n;
    EXPECT_EQ(snap.error, c.error) << n;
    // An unset flag counts as false. The conditional also guards the access: error() may only be
    // read when the outcome holds no value.
    EXPECT_EQ(snap.server_failed.value_or(false), c.want.has_value() ? false : c.want.error().kind == FinishOutcome::Kind::ServerFailed) << n;
    // Speaker events survive every outcome in the table except an abandoned session.
    EXPECT_EQ(snap.speaker_events.has_value(), c.want.has_value() || c.want.error().kind != FinishOutcome::Kind::Abandoned) << n;
  }
  // Row five meets a 503 and then a reply with no status word. Both count as failed checks that
  // are retried, and each leaves its own log line; session_id(5) matches because n is raised
  // before use.
  EXPECT_TRUE(logs.contains(fmt::format("session {}: status check failed, will retry: HTTP 503: busy", session_id(5)),
                            "vornu_core::uploader"));
  EXPECT_TRUE(logs.contains("status check failed, will retry: unexpected response: status"));
}

// Status words are compared with their case: "Done" is not "done", so polling goes on until
// processing_limit ends it as timed out.
TEST_F(Driver, WordsThatAreNotFinalPollUntilTheLimit) {
  const std::string id = session_id();
  auto rec = make_session(id, {});
  server.route("GET", fmt::format("/api/recordings/{}", id), Reply::json(200, R"({"status":"Done"})"));
  auto cfg = fast_config();
  cfg.processing_limit = 600ms;
  cfg.status_poll = 50ms;
  auto u = start(rec, cfg);
  EXPECT_EQ(runtime.block_on(uploader_status_retry(u)), std::unexpected(FinishOutcome::timed_out()));
  auto polls = requests_to(server, Endpoint::Status).size();
  // 600 ms at 50 ms apart allows 12 waits, so at most 13 polls counting the first. The lower bound
  // is loose so that a slow machine still passes.
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 13u);
}

// Each row breaks a different step (chunk upload, finish or status) and checks which
// SessionFailure comes out of upload_session. A 403 on a chunk and a 404 on a status poll both end
// as other_account.
TEST_F(Driver, FailuresReachTheRecorderAsSessionFailuresAndKeepTheFolder) {
  struct Case {
    std::function<void(const std::string& id)> script;
    SessionFailure want;
  } cases[] = {
      {[&](const std::string&) { model.script_faults(Endpoint::ChunkPut, {Fault::http(403, R"({"error":"forbidden"})")}); },
       SessionFailure::other_account()},
      {[&](const std::string&) {
         model.script_faults(Endpoint::ChunkPut,
                             {Fault::http(409, R"({"error":"session is abandoned","code":"session_closed"})")});
       },
       SessionFailure::superseded()},
      {[&](const std::string&) { model.script_faults(Endpoint::Status, {Fault::http(404, R"({"error":"gone"})")}); },
       SessionFailure::other_account()},
      {[&](const std::string&) { model.set_final_status("failed", "bad audio"); }, SessionFailure::server_failed("bad audio")},
      {[&](const std::string&) {
         model.script_faults(Endpoint::Finish, {Fault::http(409, R"({"error":"session is closed","code":"session_closed"})")});
       },
       SessionFailure::refused("session is closed")},
      {[&](const std::string& id) {
         // The route repeats the same missing chunk on every finish, so sending it again never
         // helps and the rounds run out.
         server.route("POST", fmt::format("/api/recordings/{}/finish", id), Reply::json(409, R"({"missing":{"ours":[0]}})"));
       },
       SessionFailure::still_missing()},
  };
  int n = 0;
  for (auto& c : cases) {
    // The model is shared by all rows. Without this reset, the "failed" verdict set by one row
    // would still be in force for the rows after it.
    model.clear_faults();
    model.set_final_status("done");
    const std::string id = session_id(++n);
    auto rec = make_session(id, {{Track::Ours, 0}});
    // Scripted before start, so that even the first chunk request meets the fault.
    c.script(id);
    auto u = start(rec);
    auto recorder = std::make_shared<FakeRecorder>();
    auto result = runtime.block_on(upload_session(id, recorder, u, {{Track::Ours, 1}, {Track::Theirs, 0}}, std::nullopt));
    ASSERT_FALSE(result) << n;
    EXPECT_EQ(result.error(), c.want) << n;
    // The record has to outlive a failure, whichever step failed, so that the session is still
    // there on disk afterwards.
    EXPECT_TRUE(stdfs::exists(recordings / id / "session.json")) << n;
  }
}

}  // namespace
}  // namespace vornu::uploader_test

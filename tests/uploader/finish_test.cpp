// The finish step: the queue drained first, the body sent, missing chunks supplied again,
// and every way it can end.
#include <gtest/gtest.h>

#include <atomic>

#include "core/json/json.hpp"
#include "core/uploader/finish.hpp"
#include "fixture.hpp"

namespace vornu::uploader_test {
namespace {

using testing::Endpoint;
using testing::Fault;
using Finish = UploaderTest;

// Values are counts, not last numbers: 2 for ours means chunks 0 and 1, and 1 for theirs means
// chunk 0.
const std::map<Track, std::uint32_t> two_one{{Track::Ours, 2}, {Track::Theirs, 1}};

// Follows one finish from queued chunks to the saved record. finish_upload returns once the
// service accepts the request; it does not wait for processing, so the phase ends at Processing.
TEST_F(Finish, SendsEveryChunkThenTheExactBodyAndRecordsProcessing) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}, {Track::Ours, 1}, {Track::Theirs, 0}});
  rec.stop_trigger = "call-ended";
  rec.speaker_events = std::vector<SpeakerEvent>{{0.5, 2.0, "Ann"}};
  auto u = start(rec);
  // SpeakerEventsStored makes the step take the events from the session record; Ann's entry in the
  // body below was never passed in the call.
  auto out = runtime.block_on(finish_upload(u, two_one, api::SpeakerEventsStored{}));
  EXPECT_EQ(out, FinishOutcome::finished("run-1"));
  auto finishes = requests_to(server, Endpoint::Finish);
  ASSERT_EQ(finishes.size(), 1u);
  // Compared as text, so key order and number form count too: 2 written in place of 2.0 would
  // fail.
  EXPECT_EQ(finishes[0].body,
            R"({"expectedChunks":{"ours":2,"theirs":1},)"
            R"("speakerEvents":[{"end":2.0,"name":"Ann","start":0.5}],"stopTrigger":"call-ended"})");
  EXPECT_EQ(finishes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(server.requests().back().path, fmt::format("/api/recordings/{}/finish", id));  // after every chunk
  // Read back from disk, to prove that the run id, counts and phase were saved and that the
  // speaker events were removed once delivered.
  auto saved = store_load_session(*store, id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->phase, SessionPhase::Processing);
  EXPECT_EQ(saved->run_id, "run-1");
  EXPECT_EQ(saved->expected, (TrackWordMap<std::uint32_t>{{"ours", 2}, {"theirs", 1}}));
  EXPECT_FALSE(saved->speaker_events);
  EXPECT_FALSE(saved->speaker_events_sent);
  EXPECT_EQ(count_uploaded_chunks(saved->chunks), 3u);
}

TEST_F(Finish, ClientClockCarriesTheStartTextAndTheSendingTime) {
  const std::string id = session_id();
  auto rec = make_session(id, {});
  rec.client_t0 = "2026-03-04T05:06:07.089+09:00";
  auto u = start(rec);
  // Zero counts for both tracks are valid: a session without chunks still sends its finish
  // request.
  EXPECT_EQ(runtime.block_on(finish_upload(u, {{Track::Ours, 0}, {Track::Theirs, 0}}, std::nullopt)).kind,
            FinishOutcome::Kind::Finished);
  auto body = json::parse(requests_to(server, Endpoint::Finish).at(0).body);
  ASSERT_TRUE(body);
  const auto* clock = body->find_last("clientClock");
  ASSERT_TRUE(clock);
  // The start text must come through unchanged, with its +09:00 offset and not converted to UTC.
  EXPECT_EQ(clock->find_last("t0")->as_string(), "2026-03-04T05:06:07.089+09:00");
  const std::string sent = clock->find_last("sent")->as_string();
  // 24 characters is the length of a UTC time with milliseconds, such as 2026-03-04T05:06:07.089Z:
  // 10 for the date, 1 for T, 12 for the time and 1 for Z.
  EXPECT_EQ(sent.size(), 24u);
  EXPECT_EQ(sent.back(), 'Z');

  // A start text that does not parse sends no clock at all.
  const std::string id2 = session_id(2);
  auto rec2 = make_session(id2, {});
  rec2.client_t0 = "yesterday";
  auto u2 = start(rec2);
  runtime.block_on(finish_upload(u2, {{Track::Ours, 0}}, std::nullopt));
  // Index 1 because the first half of the test already made one finish request. Only ours appears,
  // since tracks absent from the counts are left out of the body.
  EXPECT_EQ(requests_to(server, Endpoint::Finish).at(1).body, R"({"expectedChunks":{"ours":0}})");
}

TEST_F(Finish, MissingChunksAreSentAgainAndDroppedOnesLeftToTheServer) {
  testing::LogCapture logs;
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}, {Track::Ours, 1}, {Track::Theirs, 0}});
  model.forget_chunk(id, "ours", 1);  // received, then lost by the service
  auto u = start(rec);
  EXPECT_EQ(runtime.block_on(finish_upload(u, two_one, std::nullopt)), FinishOutcome::finished("run-1"));
  // The first finish is answered with the missing chunk, the chunk goes up again, and the second
  // finish is accepted. The put count of 2 for ours 1 confirms the resend.
  EXPECT_EQ(requests_to(server, Endpoint::Finish).size(), 2u);
  EXPECT_EQ(model.recording(id)->puts["ours"][1], 2u);

  // A chunk that was given up cannot be supplied: left to the server.
  const std::string id2 = session_id(2);
  auto rec2 = make_session(id2, {{Track::Ours, 0}});
  // Marks theirs 0 as given up while the counts still include it, so the service reports it
  // missing and there is nothing to send.
  rec2.dropped["theirs"] = {0};
  auto u2 = start(rec2);
  EXPECT_EQ(runtime.block_on(finish_upload(u2, {{Track::Ours, 1}, {Track::Theirs, 1}}, std::nullopt)),
            FinishOutcome::left_to_server(1));
  EXPECT_TRUE(logs.contains(
      fmt::format("session {}: finish: 1 missing chunk(s) cannot be supplied; left to the server", id2),
      "vornu_core::uploader"));
  // Leaving the rest to the server is not an accepted finish, so the phase does not move on to
  // Processing.
  EXPECT_EQ(session_record_snapshot(*u2).phase, SessionPhase::Uploading);
}

TEST_F(Finish, MissingNumbersOutsideTheCountsAreIgnoredWithoutWrapping) {
  const std::string id = session_id();
  auto rec = make_session(id, {});
  // With a count of 7 the valid numbers are 0 to 6, so 7 is the first one outside. 4294967295 is
  // the largest 32-bit value, and adding 1 to it would wrap to 0 and make it look valid.
  server.route("POST", fmt::format("/api/recordings/{}/finish", id),
               testing::Reply::json(409, R"({"missing":{"ours":[4294967295,7],"theirs":[0]}})"));
  auto u = start(rec);
  // theirs has no count and ours numbers are at or above its count: nothing is queued.
  EXPECT_EQ(runtime.block_on(finish_upload(u, {{Track::Ours, 7}}, std::nullopt)), FinishOutcome::left_to_server(0));
  EXPECT_EQ(requests_to(server, Endpoint::Finish).size(), 1u);
  EXPECT_EQ(upload_status_of(*u).queued, 0u);
}

// The route reports ours 0 missing however often it is sent, so only the round limit can end the
// step. Each round makes one finish request.
TEST_F(Finish, GivesUpAfterThreeRoundsWithChunksStillMissing) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}});
  server.route("POST", fmt::format("/api/recordings/{}/finish", id),
               testing::Reply::json(409, R"({"missing":{"ours":[0]}})"));
  auto u = start(rec);
  EXPECT_EQ(runtime.block_on(finish_upload(u, {{Track::Ours, 1}}, std::nullopt)), FinishOutcome::still_missing(3));
  EXPECT_EQ(requests_to(server, Endpoint::Finish).size(), 3u);
  auto s = session_record_snapshot(*u);
  EXPECT_FALSE(s.chunks["ours"][0]);  // back to "not yet sent", and queued
  // The loop may already have taken the chunk off the queue to send it, so a running loop counts
  // as well as a queued chunk.
  EXPECT_EQ(upload_status_of(*u).queued + (upload_status_of(*u).running ? 1 : 0) >= 1, true);

  auto cfg = fast_config();
  // With no rounds allowed the step ends before any request, and the total stays at the 3 made
  // above.
  cfg.finish_rounds = 0;
  auto u0 = start(make_session(session_id(2), {}), cfg);
  EXPECT_EQ(runtime.block_on(finish_upload(u0, {}, std::nullopt)), FinishOutcome::still_missing(0));
  EXPECT_EQ(requests_to(server, Endpoint::Finish).size(), 3u);
}

// One scripted fault per row is enough, because none of these replies is retried: a second try
// would reach the model's normal answer and finish. In the first row the missing lists hold no
// usable chunk number, so the 409 counts as a plain refusal.
TEST_F(Finish, RefusalsEndAsTheirClassSays) {
  struct Case {
    Fault fault;
    FinishOutcome want;
  } cases[] = {
      {Fault::http(409, R"({"error":"nope","missing":{"ours":[],"theirs":[-1,2.5,"x"]}})"),
       FinishOutcome::refused("HTTP 409: nope")},
      {Fault::http(409, R"({"error":"session is processing","code":"session_closed"})"),
       FinishOutcome::session_is("processing")},
      {Fault::http(409, R"({"error":"session is abandoned","code":"session_closed"})"), FinishOutcome::abandoned()},
      {Fault::http(410, R"({"error":"gone"})"), FinishOutcome::refused("HTTP 410: gone")},
      {Fault::http(404, R"({"error":"not found"})"), FinishOutcome::refused("HTTP 404: not found")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = session_id(++n);
    auto rec = make_session(id, {});
    rec.speaker_events = std::vector<SpeakerEvent>{{0, 1, "A"}};
    model.script_faults(Endpoint::Finish, {c.fault});
    auto u = start(rec);
    EXPECT_EQ(runtime.block_on(finish_upload(u, {{Track::Ours, 0}}, api::SpeakerEventsStored{})), c.want);
    // Only an abandoned session loses its stored speaker events; after the other refusals they
    // stay in the record.
    EXPECT_EQ(session_record_snapshot(*u).speaker_events.has_value(), c.want.kind != FinishOutcome::Kind::Abandoned);
  }
}

TEST_F(Finish, TransientTriesBackOffThenPauseAndGoOn) {
  const std::string id = session_id();
  auto rec = make_session(id, {});
  // 200 and an empty 202 are failed tries too; five in a row pause once.
  model.script_faults(Endpoint::Finish, {Fault::http(200, "{}"), Fault::http(202, "[]"), Fault::http(503),
                                         Fault::reset(), Fault::http(429), Fault::http(500)});
  auto cfg = fast_config();
  std::vector<std::uint32_t> waits;
  // The backoff function is called from the runtime's threads, so the list is guarded.
  std::mutex mu;
  cfg.backoff = [&](std::uint32_t n) -> rt::Duration {
    std::lock_guard lk(mu);
    waits.push_back(n);
    return std::chrono::milliseconds(1);
  };
  auto u = start(rec, cfg);
  // Subscribed before the finish starts, so that the pause happens while the watcher already has
  // its receiver.
  auto rx = u->subscribe();
  std::atomic<bool> saw_pause{false};
  auto watch = [&]() -> rt::Task<void> {
    while (co_await wait_status_change(rx))
      if (auto w = rx.borrow().wait_reason; w && w->kind == UploadError::Kind::Paused) saw_pause = true;
  };
  auto watcher = runtime.spawn("watch", watch());
  EXPECT_EQ(runtime.block_on(finish_upload(u, {{Track::Ours, 0}}, std::nullopt)).kind, FinishOutcome::Kind::Finished);
  watcher.cancel();
  // The watcher holds references to rx and saw_pause, both local to this test, so it has to be
  // finished before they go out of scope.
  watcher.wait_blocking(5s);
  // Tries 1 to 4 fail and back off with 1 to 4. The fifth pauses instead of asking for a backoff,
  // the sixth starts again at 1, and the seventh is accepted, hence 7 requests.
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{1, 2, 3, 4, 1}));
  EXPECT_TRUE(saw_pause);
  EXPECT_FALSE(upload_status_of(*u).wait_reason);  // cleared by the accepted reply
  EXPECT_EQ(requests_to(server, Endpoint::Finish).size(), 7u);
}

// The queue is drained before the finish request. When a chunk upload learns that the session is
// abandoned, that reason becomes the outcome and no finish request is made.
TEST_F(Finish, FinalWaitReasonOfTheLoopEndsTheStepWithoutARequest) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}});
  model.script_faults(Endpoint::ChunkPut, {Fault::http(409, R"({"error":"session is abandoned","code":"session_closed"})")});
  auto u = start(rec);
  EXPECT_EQ(runtime.block_on(finish_upload(u, {{Track::Ours, 1}}, std::nullopt)), FinishOutcome::abandoned());
  EXPECT_TRUE(requests_to(server, Endpoint::Finish).empty());
}

}  // namespace
}  // namespace vornu::uploader_test

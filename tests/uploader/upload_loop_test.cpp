// The chunk upload loop against the stand-in service: order, repairs, retries, deferrals and
// stops, and how the loop is started and restarted.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vornu::uploader_test {
namespace {

using testing::Endpoint;
using testing::Fault;

// Gives the tail of each PUT's path after "/chunks/", in the order the server got them; the 8 is
// the length of that marker, so a path ending in "/chunks/ours/3" yields "ours/3". It relies on
// every PUT in these tests being a chunk upload, since a path without the marker would be cut at
// the wrong place.
std::vector<std::string> chunk_puts(const testing::StandInServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.method == "PUT") out.push_back(r.path.substr(r.path.find("/chunks/") + 8));
  return out;
}

using UploadLoop = UploaderTest;

// The record names theirs/0 first, yet ours/0, ours/1 and ours/100000 are expected before it: the
// queue is ordered by track and then by index, not by the order in which the chunks were listed.
TEST_F(UploadLoop, SendsEveryChunkInQueueOrderWithItsBytes) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Theirs, 0}, {Track::Ours, 0}, {Track::Ours, 1}, {Track::Ours, 100000}});
  auto u = start(rec);
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  EXPECT_EQ(chunk_puts(server), (std::vector<std::string>{"ours/0", "ours/1", "ours/100000", "theirs/0"}));
  auto got = model.recording(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chunks["ours"][100000], slurp(path_of(id, Track::Ours, 100000)));
  EXPECT_EQ(got->chunks["theirs"][0], chunk_bytes(Track::Theirs, 0));
  // Only the first request's headers are looked at; the bytes above are checked for one chunk of
  // each track.
  auto req = server.requests().front();
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.header("Authorization"), "Bearer vk_test");

  auto s = upload_status_of(*u);
  EXPECT_EQ(s.uploaded, 4u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_FALSE(s.wait_reason);
  // Loads the record from the store instead of asking the uploader, so the count of 4 proves the
  // marks would outlive this process.
  auto saved = store_load_session(*store, id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(count_uploaded_chunks(saved->chunks), 4u);  // every sent chunk was saved as sent
}

// The record lists ours/3 but no file is written for it. The loop has to produce the audio itself,
// leave it at the chunk's path and send those same bytes.
TEST_F(UploadLoop, AbsentChunkBecomesSilenceWithoutACorruptCopy) {
  testing::LogCapture logs;
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 3}}, /*write_files=*/false);
  auto cfg = fast_config();
  // With no old bytes there is no header to take a length from, so the silence gets the configured
  // chunk length. 480,000 differs from the fast configuration's 8,000, which shows that the
  // setting is really used.
  cfg.chunk_samples = 480000;
  auto u = start(rec, cfg);
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  auto path = path_of(id, Track::Ours, 3);
  auto bytes = slurp(path);
  EXPECT_EQ(total_samples(bytes), 480000u);
  EXPECT_FALSE(stdfs::exists(path.string() + ".corrupt"));
  EXPECT_EQ(model.recording(id)->chunks["ours"][3], bytes);
  EXPECT_EQ(upload_status_of(*u).silenced, (std::vector<ChunkRef>{{Track::Ours, 3}}));
  // The log line is matched in two pieces because the reason between the parentheses is not pinned
  // by this test.
  EXPECT_TRUE(logs.contains(fmt::format("session {}: chunk ours/3 is unreadable (", id), "vornu_core::uploader"));
  EXPECT_TRUE(logs.contains("); replacing it with silence"));
}

// Two kinds of damage go through the same repair: the old bytes are set aside under a free name
// before silence takes their place. ".corrupt" is used when it is free, and ".corrupt.2" when an
// earlier copy already holds it.
TEST_F(UploadLoop, BrokenHeaderIsKeptAsCorruptAndAnEarlierCopyIsNeverOverwritten) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 12}, {Track::Theirs, 12}});
  // ours: STREAMINFO zeroed (the file was not closed); theirs: not FLAC at all, with an
  // earlier ".corrupt" copy beside it that holds the only real audio.
  auto ours = path_of(id, Track::Ours, 12);
  std::string broken = slurp(ours);
  // A FLAC file starts with a 4-byte marker and a 4-byte block header, so the 34 bytes of
  // STREAMINFO fill offsets 8 to 41; the end iterator at 42 leaves the first byte after them
  // untouched.
  std::fill(broken.begin() + 8, broken.begin() + 42, '\0');
  spit(ours, broken);
  auto theirs = path_of(id, Track::Theirs, 12);
  spit(theirs, "garbage");
  spit(theirs.string() + ".corrupt", "the real audio");

  auto u = start(rec);
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  EXPECT_EQ(slurp(ours.string() + ".corrupt"), broken);
  EXPECT_EQ(total_samples(slurp(ours)), 8000u);  // no usable count in the header: one chunk length
  EXPECT_EQ(slurp(theirs.string() + ".corrupt"), "the real audio");
  EXPECT_EQ(slurp(theirs.string() + ".corrupt.2"), "garbage");
  EXPECT_EQ(upload_status_of(*u).uploaded, 2u);
  EXPECT_EQ(upload_status_of(*u).silenced.size(), 2u);
}

// Keeps apart "absent" and "present but unreadable": an absent chunk may become silence, while
// this one may still hold audio, so the loop pauses, leaves the path as it is and tries again
// later.
TEST_F(UploadLoop, ChunkThatExistsButCannotBeReadIsNeverReplaced) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}, {Track::Ours, 1}});
  // A folder where the chunk file should be: present, but no read succeeds.
  auto blocked = path_of(id, Track::Ours, 0);
  stdfs::remove(blocked);
  stdfs::create_directories(blocked);
  auto u = start(rec);
  uploader_kick(u);
  // Both conditions are needed: a wait reason alone could be seen while the loop is still busy,
  // and a loop at rest alone is also true before the first attempt.
  ASSERT_TRUE(wait_status(u, [](const UploadStatus& s) { return s.wait_reason.has_value() && !s.running; }));
  auto s = upload_status_of(*u);
  EXPECT_EQ(s.wait_reason->kind, UploadError::Kind::Paused);
  EXPECT_TRUE(s.silenced.empty());
  EXPECT_TRUE(stdfs::is_directory(blocked));
  EXPECT_EQ(chunk_puts(server), (std::vector<std::string>{"ours/1"}));  // the next one went first

  // Once readable again the retry timer sends it unchanged.
  stdfs::remove(blocked);
  spit(blocked, chunk_bytes(Track::Ours, 0));
  ASSERT_TRUE(wait_status(u, [](const UploadStatus& s) { return s.uploaded == 2 && !s.running; }));
  EXPECT_EQ(model.recording(id)->chunks["ours"][0], chunk_bytes(Track::Ours, 0));
  EXPECT_TRUE(upload_status_of(*u).silenced.empty());
}

// The first refusal as invalid replaces the chunk with silence, the second drops it from the
// record, and the loop goes on with ours/1. That makes three requests: the original, the
// replacement and the next chunk.
TEST_F(UploadLoop, InvalidChunkIsReplacedOnceThenGivenUp) {
  testing::LogCapture logs;
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}, {Track::Ours, 1}});
  // Header says 10 samples: the replacement holds 16.
  auto p0 = path_of(id, Track::Ours, 0);
  // The total sample count is a 36-bit field: the low half of byte 21 and then bytes 22 to 25.
  // Clearing the first four parts and writing 10 into byte 25 makes the header claim 10 samples,
  // although 16 were encoded.
  std::string ten = *encode_flac_chunk(std::vector<std::int16_t>(16, 5));
  ten[21] = static_cast<char>(ten[21] & 0xf0);
  ten[22] = ten[23] = ten[24] = 0;
  ten[25] = 10;
  spit(p0, ten);
  const std::string invalid = R"({"error":"invalid flac chunk","code":"invalid_chunk"})";
  model.script_faults(Endpoint::ChunkPut, {Fault::http(409, invalid), Fault::http(409, invalid)});
  auto before = slurp(p0);
  auto u = start(rec);
  {
    // The state is shared with the loop, so it is touched only with the uploader's lock held, here
    // even before the first kick.
    std::lock_guard lk(u->lock);
    u->state.wait_reason = UploadError::paused("earlier");  // a give-up leaves it alone
  }
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  EXPECT_FALSE(stdfs::exists(p0));  // the refused replacement is deleted
  EXPECT_EQ(slurp(p0.string() + ".corrupt"), before);
  auto puts = server.requests();
  ASSERT_EQ(puts.size(), 3u);
  // The second request is the replacement: the claimed 10 samples are raised to 16, the shortest
  // chunk allowed.
  EXPECT_EQ(total_samples(puts[1].body), 16u);
  auto snap = session_record_snapshot(*u);
  // A chunk given up moves from the record's chunk map to its dropped list, so it is neither
  // queued again nor counted as sent.
  EXPECT_EQ(snap.dropped["ours"], (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(snap.chunks["ours"].contains(0));
  EXPECT_TRUE(snap.chunks["ours"][1]);
  // chunk 1 went through and cleared the wait reason
  EXPECT_FALSE(upload_status_of(*u).wait_reason);
  EXPECT_TRUE(logs.contains("chunk ours/0: the server refused it as invalid; replacing it with silence"));
  EXPECT_TRUE(logs.contains("chunk ours/0: the server refused its replacement too; giving it up"));
}

// Seven failures are just enough for one full stop: ours/0 takes five tries, then ours/1 and
// ours/2 get one each. By then every chunk has failed, so the loop pauses instead of going round
// again.
TEST_F(UploadLoop, TransientFailuresDeferThenStopWithTheLastFailedChunkFirst) {
  testing::LogCapture logs;
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}, {Track::Ours, 1}, {Track::Ours, 2}});
  std::vector<Fault> down(7, Fault::http(503));
  model.script_faults(Endpoint::ChunkPut, down);
  auto cfg = fast_config();
  cfg.retry_wait = 1h;  // the timer must not restart it during the test
  std::vector<std::uint32_t> waits;
  std::mutex waits_mu;
  // The callback refers to this test's locals, so the loop must be at rest before the test
  // returns; the last wait below sees to that.
  cfg.backoff = [&](std::uint32_t n) -> rt::Duration {
    std::lock_guard lk(waits_mu);
    waits.push_back(n);
    return std::chrono::milliseconds(1);
  };
  auto u = start(rec, cfg);
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  EXPECT_EQ(chunk_puts(server),
            (std::vector<std::string>{"ours/0", "ours/0", "ours/0", "ours/0", "ours/0", "ours/1", "ours/2"}));
  {
    std::lock_guard lk(u->lock);
    // The two deferred chunks went to the back in turn, and ours/2, the one that failed last,
    // stayed in front. The next run therefore begins with it.
    EXPECT_EQ(u->state.queue, (std::deque<ChunkRef>{{Track::Ours, 2}, {Track::Ours, 0}, {Track::Ours, 1}}));
    EXPECT_EQ(u->state.generation, 1u);
    EXPECT_EQ(u->state.wait_reason, UploadError::paused("HTTP 503: stand-in fault"));
  }
  // Five tries of ours/0 have four waits between them, numbered from 1. The single tries of ours/1
  // and ours/2 add none.
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // Two deferrals are logged, for ours/0 and ours/1; ours/2 causes the stop, which has its own
  // line.
  EXPECT_EQ(logs.count("still failing (HTTP 503: stand-in fault); the next one goes first"), 2u);
  EXPECT_TRUE(logs.contains(fmt::format("session {}: upload stopped at ours/2: upload paused: HTTP 503: stand-in fault", id)));

  // A resume clears the pause, kicks, and everything goes through.
  resume_paused_uploads(std::vector<std::shared_ptr<SessionUploader>>{u});
  ASSERT_TRUE(wait_status(u, [](const UploadStatus& s) { return s.uploaded == 3 && !s.running; }));
  EXPECT_FALSE(upload_status_of(*u).wait_reason);
}

// With nothing else in the queue there is no chunk to let pass, so five failed tries lead straight
// to the pause. The short retry wait of the fast configuration then starts the loop again without
// a kick, and the sixth request succeeds.
TEST_F(UploadLoop, SingleChunkPausesWithoutDeferralAndTheTimerRestartsIt) {
  testing::LogCapture logs;
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Theirs, 9}});
  model.script_faults(Endpoint::ChunkPut, std::vector<Fault>(5, Fault::http(429, R"({"error":"slow down"})")));
  auto u = start(rec);
  uploader_kick(u);
  ASSERT_TRUE(wait_status(u, [](const UploadStatus& s) { return s.uploaded == 1 && !s.running; }));
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_FALSE(logs.contains("still failing"));
  EXPECT_TRUE(logs.contains("upload stopped at theirs/9: upload paused: HTTP 429: slow down"));
  std::lock_guard lk(u->lock);
  // The loop ran twice but the generation is 1, so a restart that ends well does not raise it.
  EXPECT_EQ(u->state.generation, 1u);
}

// A final reason differs from a pause in that neither a kick nor a resume lifts it. The two 409
// cases carry the same code and are told apart by the word in the error text: "closed" keeps the
// session's data, "abandoned" drops its speaker events.
TEST_F(UploadLoop, FinalRefusalsStopTheLoopAndKicksDoNothing) {
  struct Case {
    Fault fault;
    UploadError want;
  } cases[] = {
      {Fault::http(400, R"({"error":"bad"})"), UploadError::refused("HTTP 400: bad")},
      {Fault::http(409, R"({"error":"session is closed","code":"session_closed"})"), UploadError::session_is("closed")},
      {Fault::http(409, R"({"error":"session is abandoned","code":"session_closed"})"), UploadError::abandoned()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a session of its own, so the refusal in one leaves nothing behind for the
    // next.
    const std::string id = session_id(++n);
    auto rec = make_session(id, {{Track::Ours, 0}, {Track::Ours, 1}});
    rec.speaker_events = std::vector<SpeakerEvent>{{0, 1, "A"}};
    rec.speaker_events_sent = true;
    model.script_faults(Endpoint::ChunkPut, {c.fault});
    auto u = start(rec);
    uploader_kick(u);
    ASSERT_TRUE(wait_loop_end(u));
    auto s = upload_status_of(*u);
    EXPECT_EQ(s.wait_reason, c.want);
    // The refused chunk stays queued and the second one is never tried.
    EXPECT_EQ(s.queued, 2u);
    auto snap = session_record_snapshot(*u);
    EXPECT_EQ(snap.speaker_events.has_value(), c.want.kind != UploadError::Kind::Abandoned);
    // A kick with a final wait reason neither starts nor publishes.
    auto rx = u->subscribe();
    auto before = server.request_count();
    uploader_kick(u);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(server.request_count(), before);
    resume_paused_uploads(std::vector<std::shared_ptr<SessionUploader>>{u});
    EXPECT_EQ(upload_status_of(*u).wait_reason, c.want);
  }
}

TEST_F(UploadLoop, SignedOutWaitsAndRetryTimersHonourTheGeneration) {
  const std::string id = session_id();
  auto rec = make_session(id, {{Track::Ours, 0}});
  model.script_faults(Endpoint::ChunkPut, {Fault::http(401), Fault::http(401)});  // the client resends once
  auto cfg = fast_config();
  cfg.retry_wait = 1h;
  auto u = start(rec, cfg);
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  EXPECT_EQ(upload_status_of(*u).wait_reason, UploadError::signed_out());
  std::uint64_t gen;
  {
    std::lock_guard lk(u->lock);
    // The number is read after the loop has ended, so it is the one the stop's own timer was armed
    // with. That timer sleeps an hour here, which leaves the two calls below as the only ones that
    // can act.
    gen = u->state.generation;
  }
  // A timer armed for an older generation does nothing; the current one kicks.
  runtime.block_on(uploader_retry_timer(u, 1ms, gen - 1));
  EXPECT_EQ(upload_status_of(*u).uploaded, 0u);
  runtime.block_on(uploader_retry_timer(u, 1ms, gen));
  ASSERT_TRUE(wait_status(u, [](const UploadStatus& s) { return s.uploaded == 1 && !s.running; }));
}

// The id is checked when the chunk's path is built, before anything is sent, so the stop is final
// and the server sees no request.
TEST_F(UploadLoop, InvalidSessionIdStopsWithInvalidChunkPath) {
  SessionRecord rec;
  rec.id = "not-a-uuid";
  session_mark_chunk(rec, Track::Ours, 0, 0);
  auto u = start(rec);
  uploader_kick(u);
  ASSERT_TRUE(wait_loop_end(u));
  EXPECT_EQ(upload_status_of(*u).wait_reason, UploadError::refused("invalid chunk path"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UploadLoop, EmptyQueueKickDoesNothingAndALoopStartedOnEmptyEndsAtOnce) {
  auto u = start(make_session(session_id(), {}));
  auto rx = u->subscribe();
  uploader_kick(u);
  EXPECT_FALSE(rx.has_changed());
  {
    std::lock_guard lk(u->lock);
    // A kick would refuse an empty queue, so the test sets the flag itself and runs the loop
    // directly. The loop has to clear the flag and publish that, or later kicks would take it for
    // still running.
    u->state.running = true;
  }
  runtime.block_on(upload_chunks(u));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(upload_status_of(*u).running);
}

}  // namespace
}  // namespace vornu::uploader_test

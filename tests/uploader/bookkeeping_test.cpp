// The uploader's pure parts: chunk bookkeeping in the record, paths, back-off, status counts,
// wait reasons, and the failure values the recorder gets.
#include <gtest/gtest.h>

#include "core/session_failure/session_failure.hpp"
#include "core/uploader/finish.hpp"
#include "core/uploader/session_uploader.hpp"
#include "fixture.hpp"

namespace vornu::uploader_test {
namespace {

// Compares the uploader's free functions with exact expected values, on records and failure values
// built in memory; the last two tests start an uploader from the fixture and look at its status,
// its notifications and its saved record. A record maps a track word to chunk numbers, each with a
// flag that is 0 while pending and 1 once uploaded, and lists dropped numbers apart from these.
// Many expected texts are more than display: some functions here decide by the wording of a
// message, so a changed text can change a result elsewhere.
TEST(ChunkBookkeeping, PendingChunksOursFirstThenTheirsAscending) {
  SessionRecord rec;
  EXPECT_TRUE(collect_pending_chunks(rec.chunks).empty());
  session_mark_chunk(rec, Track::Theirs, 1, 0);
  session_mark_chunk(rec, Track::Theirs, 0, 0);
  session_mark_chunk(rec, Track::Ours, 5, 0);
  session_mark_chunk(rec, Track::Ours, 2, 1);
  rec.chunks["other"][0] = false;  // unknown words are not ours to send
  EXPECT_EQ(collect_pending_chunks(rec.chunks),
            (std::vector<ChunkRef>{{Track::Ours, 5}, {Track::Theirs, 0}, {Track::Theirs, 1}}));
  // Two marks on each track make four; the entry under the unknown word is left out of this count
  // as it was out of the pending list.
  EXPECT_EQ(count_chunks(rec.chunks), 4u);
  EXPECT_EQ(count_uploaded_chunks(rec.chunks), 1u);
  session_mark_chunk(rec, Track::Ours, 5, 1);  // marking again replaces the state
  EXPECT_EQ(count_uploaded_chunks(rec.chunks), 2u);
}

TEST(ChunkBookkeeping, DroppingKeepsAnAscendingListWithoutRepeats) {
  SessionRecord rec;
  session_mark_chunk(rec, Track::Ours, 5, 0);
  session_mark_chunk(rec, Track::Ours, 3, 0);
  // The numbers come out of order, 5 comes twice, and 4294967295 was never marked. The list must
  // still end up sorted, hold 5 once, and accept a number that has no chunk entry.
  session_drop_chunk(rec, Track::Ours, 5);
  session_drop_chunk(rec, Track::Ours, 3);
  session_drop_chunk(rec, Track::Ours, 5);
  session_drop_chunk(rec, Track::Ours, 4294967295u);
  EXPECT_EQ(rec.dropped["ours"], (std::vector<std::uint32_t>{3, 5, 4294967295u}));
  EXPECT_TRUE(rec.chunks.contains("ours"));  // the word stays with an empty map
  EXPECT_TRUE(rec.chunks["ours"].empty());
  EXPECT_TRUE(session_chunk_dropped(rec.dropped, Track::Ours, 3));
  EXPECT_TRUE(session_has_chunk(rec.dropped, Track::Ours, 4294967295u));
  EXPECT_FALSE(session_chunk_dropped(rec.dropped, Track::Ours, 4));
  EXPECT_FALSE(session_chunk_dropped(rec.dropped, Track::Theirs, 3));
}

TEST(ChunkBookkeeping, PathsNeedAValidIdAndPadToFiveDigits) {
  SessionStore store("/tmp/vornu-recordings", platform::local_folder_links());
  // The capital A at the end is accepted, and the folder name keeps it as written.
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000A";
  EXPECT_EQ(chunk_path(store, id, Track::Ours, 7), stdfs::path("/tmp/vornu-recordings") / id / "ours" / "00007.flac");
  // Five digits are a least width, not a limit: 7 becomes 00007, while 123456 keeps its six
  // digits, so large numbers are not cut to the same name.
  EXPECT_EQ(chunk_path(store, id, Track::Theirs, 123456)->filename(), "123456.flac");
  EXPECT_EQ(chunk_path(store, id, Track::Theirs, 4294967295u)->filename(), "4294967295.flac");
  // The id becomes a folder name, so one of the wrong shape gives no path at all. Among these are
  // a climb to a parent folder, an id one digit short, and one with an underscore in place of its
  // first hyphen.
  for (const char* bad : {"", "../../etc", "0a1b2c3d-0000-4000-8000-00000000000", "0a1b2c3d_0000-4000-8000-000000000000"})
    EXPECT_EQ(chunk_path(store, bad, Track::Ours, 0), std::nullopt) << bad;
}

TEST(UploadBackoff, DoublesToACapWithAQuarterOfJitter) {
  using std::chrono::duration;
  auto secs = [](rt::Duration d) { return std::chrono::duration<double>(d).count(); };
  for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 10u, 11u, 4294967295u}) {
    // The exponent stops at 10, so 10, 11 and 4294967295 all give 1024 seconds. The minimum is
    // taken before the cast, since the largest value would not fit an int.
    double base = std::ldexp(1.0, static_cast<int>(std::min(n, 10u)));
    EXPECT_DOUBLE_EQ(secs(upload_backoff_with(n, std::nullopt)), base) << n;
    // The largest draw adds the full quarter and no draw adds nothing: for n = 3 the wait lies
    // between 8 and 10 seconds, and at the cap between 1024 and 1280.
    EXPECT_NEAR(secs(upload_backoff_with(n, 4294967295u)), base * 1.25, 1e-6) << n;
    // This one draws its own random number, so only the range can be checked, with a little slack
    // for rounding.
    double drawn = secs(upload_backoff(n));
    EXPECT_GE(drawn, base - 1e-9);
    EXPECT_LE(drawn, base * 1.25 + 1e-9);
  }
}

TEST(UploadErrorText, EveryKindShowsItsText) {
  EXPECT_EQ(upload_error_fmt(UploadError::paused("network: down")), "upload paused: network: down");
  EXPECT_EQ(upload_error_fmt(UploadError::signed_out()), "signed out");
  EXPECT_EQ(upload_error_fmt(UploadError::refused("HTTP 400: bad")), "upload refused: HTTP 400: bad");
  // Abandoned is a kind of its own, yet its text has the same form as that of session_is, which
  // is_session_state_message recognises.
  EXPECT_EQ(upload_error_fmt(UploadError::abandoned()), "session is abandoned");
  EXPECT_EQ(upload_error_fmt(UploadError::session_is("closed")), "session is closed");
}

TEST(SessionFailureText, DisplayAndDebugForms) {
  struct Case {
    SessionFailure f;
    const char* display;
    // The debug form names the kind and writes its text as a quoted literal, so the quotes, the
    // backslash and the line break in the refused case come out escaped. The display form gives
    // that same text unchanged.
    const char* debug;
  } cases[] = {
      {SessionFailure::no_audio_source("a", "b"), "no audio source (microphone: a, system audio: b)",
       R"(NoAudioSource { microphone: "a", system_audio: "b" })"},
      {SessionFailure::microphone_unavailable("gone"), "microphone not available (mic only): gone",
       R"(MicrophoneUnavailable { microphone: "gone" })"},
      {SessionFailure::no_audio_captured(), "no audio captured", "NoAudioCaptured"},
      {SessionFailure::superseded(), "the recording was ended because another one was started", "Superseded"},
      {SessionFailure::other_account(), "the recording belongs to another account", "OtherAccount"},
      {SessionFailure::quota("over"), "over", R"(Quota("over"))"},
      {SessionFailure::refused("say \"no\"\\\n"), "say \"no\"\\\n", R"(Refused("say \"no\"\\\n"))"},
      {SessionFailure::server_failed("x"), "x", R"(ServerFailed("x"))"},
      {SessionFailure::audio_gone(), "the server no longer has the audio", "AudioGone"},
      {SessionFailure::note_trashed(), "the recording's note is in the trash", "NoteTrashed"},
      {SessionFailure::still_missing(), "chunks are still missing on the server", "StillMissing"},
      {SessionFailure::timeout(), "timed out waiting for processing", "Timeout"},
      {SessionFailure::unreachable("network: down"), "network: down", R"(Unreachable("network: down"))"},
      {SessionFailure::disk("capture thread panicked"), "capture thread panicked", R"(Disk("capture thread panicked"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_failure_fmt(c.f), c.display);
    EXPECT_EQ(session_failure_debug(c.f), c.debug);
  }
  // These three kinds are the ones tried again; a failure that the server itself reported is not.
  EXPECT_TRUE(is_retried_kind(SessionFailure::Kind::StillMissing));
  EXPECT_TRUE(is_retried_kind(SessionFailure::Kind::Timeout));
  EXPECT_TRUE(is_retried_kind(SessionFailure::Kind::Unreachable));
  EXPECT_FALSE(is_retried_kind(SessionFailure::Kind::ServerFailed));
  // The match needs a state after the opening words and is case-sensitive; a missing message gives
  // false as well.
  EXPECT_TRUE(is_session_state_message(std::string("session is abandoned")));
  EXPECT_FALSE(is_session_state_message(std::string("session is")));
  EXPECT_FALSE(is_session_state_message(std::string("Session is abandoned")));
  EXPECT_FALSE(is_session_state_message(std::nullopt));
}

TEST(SessionErrorFromUpload, MapsUploadEndsToRecorderFailures) {
  // The refusal carries its HTTP status only inside the text, so the mapping reads it from there.
  // 404 and 403 both mean another account's recording.
  EXPECT_EQ(session_error_from_upload(UploadError::refused("HTTP 404: not found")), SessionFailure::other_account());
  EXPECT_EQ(session_error_from_upload(UploadError::refused("HTTP 403: no")), SessionFailure::other_account());
  // 410 is not among the account cases, so the failure stays a refusal and takes the whole display
  // text, with its "upload refused: " opening.
  EXPECT_EQ(session_error_from_upload(UploadError::refused("HTTP 410: gone")),
            SessionFailure::refused("upload refused: HTTP 410: gone"));
  EXPECT_EQ(session_error_from_upload(UploadError::abandoned()), SessionFailure::superseded());
  EXPECT_EQ(session_error_from_upload(UploadError::paused("network: x")), SessionFailure::refused("upload paused: network: x"));
  EXPECT_EQ(session_error_from_upload(UploadError::signed_out()), SessionFailure::refused("signed out"));
  EXPECT_EQ(session_error_from_upload(UploadError::session_is("closed")), SessionFailure::refused("session is closed"));
  // Finish outcomes follow the same rules as upload errors for a 404 and for an abandoned session.
  EXPECT_EQ(session_error_from_upload(FinishOutcome::refused("HTTP 404: x")), SessionFailure::other_account());
  EXPECT_EQ(session_error_from_upload(FinishOutcome::abandoned()), SessionFailure::superseded());
  // The count of missing chunks is not carried over into the failure.
  EXPECT_EQ(session_error_from_upload(FinishOutcome::still_missing(3)), SessionFailure::still_missing());
  EXPECT_EQ(session_error_from_upload(FinishOutcome::server_failed("bad audio")), SessionFailure::server_failed("bad audio"));
  EXPECT_EQ(session_error_from_upload(FinishOutcome::timed_out()), SessionFailure::timeout());

  // With these four states there is a result to wait for or to read, so polling follows; closed
  // does not lead there, and the words are matched with their case.
  for (const char* word : {"done", "failed", "uploaded", "processing"})
    EXPECT_TRUE(finish_goes_to_polling(FinishOutcome::session_is(word))) << word;
  EXPECT_FALSE(finish_goes_to_polling(FinishOutcome::session_is("closed")));
  EXPECT_FALSE(finish_goes_to_polling(FinishOutcome::session_is("Done")));
  EXPECT_TRUE(finish_goes_to_polling(FinishOutcome::finished("")));
  // Leaving the session to the server goes on to polling even with a count of 0, whereas chunks
  // still missing stop it.
  EXPECT_TRUE(finish_goes_to_polling(FinishOutcome::left_to_server(0)));
  EXPECT_FALSE(finish_goes_to_polling(FinishOutcome::still_missing(3)));
}

using UploaderState_ = UploaderTest;

TEST_F(UploaderState_, FirstStatusShowsThePendingCountAndWaitReasonsPublishOnChange) {
  auto rec = make_session(session_id(), {{Track::Ours, 0}, {Track::Theirs, 0}});
  // Marked on the record before the uploader starts, so the first status has to be counted from
  // the record: two pending, one uploaded, three in all.
  session_mark_chunk(rec, Track::Theirs, 1, 1);
  auto u = start(rec);
  auto s = upload_status_of(*u);
  EXPECT_EQ(s.queued, 2u);
  EXPECT_EQ(s.chunks, 3u);
  EXPECT_EQ(s.uploaded, 1u);
  EXPECT_FALSE(s.running);
  // The uploader points at the fixture's runtime and has none of its own, so that runtime must
  // outlive it.
  EXPECT_EQ(u->runtime, &runtime);

  auto rx = u->subscribe();
  set_upload_wait_reason(*u, UploadError::paused("a"));
  EXPECT_TRUE(rx.has_changed());
  // Marks the value as seen. Without this, has_changed would still be true from the last
  // publication and the next check would show nothing.
  rx.borrow_and_update();
  // The same reason again wakes no subscriber; a different text does, and so does clearing the
  // reason, but only the first time.
  set_upload_wait_reason(*u, UploadError::paused("a"));
  EXPECT_FALSE(rx.has_changed());
  set_upload_wait_reason(*u, UploadError::paused("b"));
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  set_upload_wait_reason(*u, std::nullopt);
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  set_upload_wait_reason(*u, std::nullopt);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(UploaderState_, ReplaceFieldSavesAndAFailedSaveKeepsTheRecordInMemory) {
  testing::LogCapture logs;
  auto rec = make_session(session_id(), {});
  auto u = start(rec);
  session_replace_field(*u, "2026-01-02T03:04:05.678Z");
  // Read back from the store, not from the uploader, which shows that the new value was saved by
  // the time the call returned.
  auto loaded = store_load_session(*store, rec.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->client_t0, "2026-01-02T03:04:05.678Z");

  // The session's folder replaced by a file: every save fails.
  stdfs::remove_all(recordings / rec.id);
  // With the folder merely removed, its path would be free for a new one; a file in its place
  // rules that out.
  spit(recordings / rec.id, "x");
  session_replace_field(*u, "later");
  // The new value stays in memory although it could not be saved, and the failure shows up as a
  // single log line.
  EXPECT_EQ(session_record_snapshot(*u).client_t0, "later");
  EXPECT_EQ(logs.count(fmt::format("session {}: cannot save state: ", rec.id)), 1u);
}

}  // namespace
}  // namespace vornu::uploader_test

// The recordings page's commands: the list, opening a folder, deleting, and processing a
// recording again against the stand-in service.
#include <gtest/gtest.h>

#include <fstream>

#include "app_start/started_app.hpp"
#include "bridge_app.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "core/store/session_store.hpp"
#include "support/log_capture.hpp"
#include "support/service_model.hpp"
#include "support/shell_control.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::BridgeApp;
using testing::LogCapture;

// Drives the recordings page's commands through the headless shell and checks their JSON answers,
// the stored session records, the session folders and the log. The listing, folder and delete
// tests write records or folders straight into a started app's store and then invoke the command.
// The retry tests add a model of the service behind a local HTTP server, so a session has two
// sides: its record on disk and the service's status for the same id. Apps are started before
// sessions are put in place, because the helpers and tests reach the store through the running
// app's state.
std::string compact(const json::Value& v) { return json::write(v, json::Layout::Compact); }
json::Value id_args(std::string_view id) { return json::Value(json::Object{{"id", json::Value(std::string(id))}}); }

// The text has to be a valid RFC 3339 time: the parse result is dereferenced without a check.
UtcTime at(std::string_view rfc3339) { return *parse_rfc3339(rfc3339); }

// Sets only the four fields given. Error, chunks and server_failed keep their defaults, and tests
// fill them in afterwards when a case needs them.
SessionRecord record(std::string id, std::string server, SessionPhase phase, UtcTime started) {
  SessionRecord r;
  r.id = std::move(id);
  r.server_base = std::move(server);
  r.phase = phase;
  r.started_at = started;
  return r;
}

// The ids differ only in their last digit, so their text order is a to e. The list test relies on
// that for its tie-break.
constexpr std::string_view id_a = "0b5e2d1c-1111-4aaa-8bbb-00000000000a";
constexpr std::string_view id_b = "0b5e2d1c-1111-4aaa-8bbb-00000000000b";
constexpr std::string_view id_c = "0b5e2d1c-1111-4aaa-8bbb-00000000000c";
constexpr std::string_view id_d = "0b5e2d1c-1111-4aaa-8bbb-00000000000d";
constexpr std::string_view id_e = "0b5e2d1c-1111-4aaa-8bbb-00000000000e";

TEST(LocalRecordings, TheListFollowsTheDiskWithItsPhasesCountsAndDates) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto st = b.app.state();
  auto& store = *st->sessions;
  // With nothing stored the answer is an empty array, not null and not a rejection.
  EXPECT_EQ(compact(b.call_local("local_recordings").value), "[]");

  // Saved before id_a although it has to be listed after it, so the order of saving cannot produce
  // the expected result. The two extra slashes on the address must not make it count as another
  // server.
  auto failed = record(std::string(id_b), st->server_url + "//", SessionPhase::Failed, at("2026-01-01T00:00:00Z"));
  // Three chunks over two tracks, of which {0, true} in both tracks are uploaded: the row must
  // show chunks 3 and uploaded 2, summed over the tracks.
  failed.chunks["ours"] = {{0, true}, {1, false}};
  failed.chunks["theirs"] = {{0, true}};
  failed.error = "processing failed";
  failed.server_failed = true;
  ASSERT_TRUE(store_save_session(store, failed));
  // Same start: ordered by id.
  ASSERT_TRUE(store_save_session(store, record(std::string(id_a), st->server_url + "", SessionPhase::Uploading,
                                               at("2026-01-01T00:00:00Z"))));
  // Three edges in one record: an empty server address counts as another server, the half second
  // is dropped from startedAt, and a failed phase with server_failed false is not retryable.
  auto other = record(std::string(id_c), "", SessionPhase::Failed, at("2025-12-31T23:59:59.500Z"));
  other.server_failed = false;
  ASSERT_TRUE(store_save_session(store, other));
  ASSERT_TRUE(store_save_session(store, record(std::string(id_d), "HTTP://127.0.0.1:1", SessionPhase::Recording,
                                               at("2026-02-01T10:00:00Z"))));
  // A finished session must not appear: five records are saved and the expected text has four
  // rows, with none for id_e.
  ASSERT_TRUE(store_save_session(store, record(std::string(id_e), st->server_url, SessionPhase::Done,
                                               at("2026-02-01T10:00:00Z"))));

  auto r = b.call_local("local_recordings");
  ASSERT_TRUE(r.resolved) << r.rejection;
  // Compared as one string, so member order counts too. Rows run from the oldest start to the
  // newest. deleteAfter is the start plus 30 days: 2026-02-01T10:00:00Z gives
  // 2026-03-03T10:00:00Z, as that February has 28 days.
  EXPECT_EQ(compact(r.value),
            std::string(R"([{"id":")") + std::string(id_c) +
                R"(","startedAt":"2025-12-31T23:59:59Z","phase":"failed","chunks":0,"uploaded":0,"message":null,)"
                R"("otherServer":true,"deleteAfter":"2026-01-30T23:59:59Z","retryable":false},)"
                R"({"id":")" + std::string(id_a) +
                R"(","startedAt":"2026-01-01T00:00:00Z","phase":"uploading","chunks":0,"uploaded":0,"message":null,)"
                R"("otherServer":false,"deleteAfter":"2026-01-31T00:00:00Z","retryable":false},)"
                R"({"id":")" + std::string(id_b) +
                R"(","startedAt":"2026-01-01T00:00:00Z","phase":"failed","chunks":3,"uploaded":2,)"
                R"("message":"processing failed","otherServer":false,"deleteAfter":"2026-01-31T00:00:00Z",)"
                R"("retryable":true},)"
                R"({"id":")" + std::string(id_d) +
                R"(","startedAt":"2026-02-01T10:00:00Z","phase":"recording","chunks":0,"uploaded":0,"message":null,)"
                R"("otherServer":true,"deleteAfter":"2026-03-03T10:00:00Z","retryable":false}])");
}

TEST(LocalRecordings, FolderOpensOnlyForARealSessionFolder) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto st = b.app.state();
  namespace fs = std::filesystem;
  // The only real session folder in this test. No record is stored in it, so opening depends on
  // the folder alone.
  fs::create_directories(st->recordings / id_a);
  std::ofstream(st->recordings / id_b) << "a plain file";
  // A link in a session's place, to a folder outside the recordings.
  fs::create_directories(b.app.dir.path / "elsewhere");
  // The link's target exists and is a folder, so a check that followed links would accept it. The
  // expected answer is "not found".
  fs::create_directory_symlink(b.app.dir.path / "elsewhere", st->recordings / id_c);
  std::string upper(id_a);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id;
    std::string reply;
  };
  // Malformed ids are told apart from absent ones. One character short, one too long, a hyphen
  // moved by one place at the right length, and a path climbing upwards all give "invalid id".
  // Well-formed ids with a file, a link or nothing in the folder's place give "not found".
  const Case cases[] = {
      {std::string(id_a), "null"},
      {upper, "null"},  // found whatever the case of its letters, as on Windows
      {std::string(id_a).substr(1), "invalid id"},
      {std::string(id_a) + "0", "invalid id"},
      {"0b5e2d1c1-111-4aaa-8bbb-00000000000a", "invalid id"},
      {"../../../../../../../../tmp", "invalid id"},
      {std::string(id_b), "not found"},
      {std::string(id_c), "not found"},
      {std::string(id_d), "not found"},
  };
  for (const auto& c : cases) {
    auto r = b.call_local("local_open_folder", id_args(c.id));
    EXPECT_EQ(r.resolved ? compact(r.value) : r.rejection, c.reply) << c.id;
  }
  auto opened = b.app.control().opened();
  // Just the first two cases may reach the opener; a third entry would mean that a refused id was
  // opened as well.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(fs::path(opened[0]), st->recordings / id_a);
  // From here the opener itself fails, and its own text has to arrive unchanged as the command's
  // rejection.
  b.app.control().fail_opener("no file manager");
  EXPECT_EQ(b.call_local("local_open_folder", id_args(id_a)).rejection, "no file manager");
}

TEST(LocalRecordings, DiscardDeletesAnyIdleSessionAndNeverTheOneRecording) {
  BridgeApp b;
  ASSERT_EQ(b.app.start(), std::nullopt);
  ASSERT_TRUE(b.routed());
  auto st = b.app.state();
  auto& store = *st->sessions;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(store_save_session(store, record(std::string(id_a), st->server_url, SessionPhase::Failed, now)));
  ASSERT_TRUE(store_save_session(store, record(std::string(id_b), st->server_url, SessionPhase::Uploading, now)));
  // The recorder is told it is recording id_b, so that session is in use while id_a stays idle.
  b.app.recorder->session = std::string(id_b);
  b.app.recorder->record();
  EXPECT_EQ(compact(b.call_local("local_discard", id_args(id_a)).value), "true");
  EXPECT_FALSE(std::filesystem::exists(st->recordings / id_a));
  // Deleting the same id twice is no error: the second call finds nothing and answers false.
  EXPECT_EQ(compact(b.call_local("local_discard", id_args(id_a)).value), "false");
  EXPECT_EQ(compact(b.call_local("local_discard", id_args(id_b)).value), "false");
  EXPECT_TRUE(std::filesystem::exists(st->recordings / id_b));
  // A malformed id also answers false here, whereas local_open_folder rejects it with "invalid
  // id".
  EXPECT_EQ(compact(b.call_local("local_discard", id_args("not-an-id")).value), "false");
  // The page shows this text when a delete answers false.
  auto texts = b.call_local("local_strings");
  EXPECT_EQ(texts.value.find_last("strings")->find_last("recordings.deleteFailed")->as_string(),
            "This recording could not be deleted. It may still be in use; try again later.");
}

// The program's own recorder against the stand-in service, for the retry on the server.
struct RetryApp {
  // The declaration order matters. Members are destroyed in reverse, so the app goes first, then
  // the server, and last the model that the server's hook was taken from.
  testing::ServiceModel model;
  testing::StandInServer server;
  testing::StartedApp app;

  RetryApp() {
    model.set_app_config(R"({"flags":{}})");
    server.set_model(model.hook());
    app.ready_to_record(server.base_url(), "vk_retry_test");
  }
  // A recording the service failed to process; known to the service as "failed".
  void failed_on_server(std::string_view id, bool server_failed = true) {
    // Needs a started app, since the store is reached through its state.
    auto st = app.state();
    auto r = record(std::string(id), st->server_url, SessionPhase::Failed, std::chrono::floor<std::chrono::seconds>(
                                                                                std::chrono::system_clock::now()));
    r.error = "processing failed";
    // When the flag is false the field stays unset rather than being set to false, which is how a
    // failure on this PC is represented here.
    if (server_failed) r.server_failed = true;
    // ASSERT_TRUE returns from this helper only, so after a failed save the calling test still
    // runs on.
    ASSERT_TRUE(store_save_session(*st->sessions, r));
    // The service knows the id as failed in both variants. A refusal for a local failure can
    // therefore come only from the record on this PC.
    model.add_recording(std::string(id));
    model.set_recording_status(std::string(id), "failed");
  }
  shell::headless::InvokeOutcome retry(std::string_view id) {
    return app.control().invoke("main", "local_retry_on_server", id_args(id), BridgeApp::local("recordings.html"));
  }
  // Loads the record from the store again on each call, so tests see what a command saved and not
  // a copy made earlier.
  std::optional<SessionRecord> stored(std::string_view id) { return store_load_session(*app.state()->sessions, id); }
  // Counts the requests that arrived at the server, which lets a test prove that a refusal was
  // decided locally.
  std::size_t retries_sent() {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.method == "POST" && r.path.ends_with("/retry")) ++n;
    return n;
  }
};

TEST(LocalRetry, AnAcceptedRetryIsFollowedToItsEndAndTheAudioLeavesThisPc) {
  RetryApp t;
  t.model.set_processing_polls(0);
  ASSERT_EQ(t.app.start(), std::nullopt);
  ASSERT_TRUE(BridgeApp::routed(t.app, t.server));
  LogCapture logs;
  t.failed_on_server(id_a);
  auto r = t.retry(id_a);
  ASSERT_TRUE(r.resolved) << r.rejection;
  // The command answers once the service has accepted the retry. The processing is followed in the
  // background afterwards, which is why the folder's removal is waited for below.
  EXPECT_EQ(compact(r.value), "null");
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_a) + ": retry on the server requested",
                            "vornu_core::recorder"));
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_a) + ": retry accepted"));
  EXPECT_EQ(t.model.recording(std::string(id_a))->retries, 1u);
  // Followed until done: the folder goes unless the originals are kept.
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(t.app.state()->recordings / id_a); }, 60s));
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_a) + ": retry done"));
}

TEST(LocalRetry, RefusalsAnswerASentenceInTheUsersLanguage) {
  RetryApp t;
  ASSERT_EQ(t.app.start(), std::nullopt);
  ASSERT_TRUE(BridgeApp::routed(t.app, t.server));
  LogCapture logs;
  // No such session: nothing is sent, nothing logged.
  EXPECT_EQ(t.retry(id_e).rejection, "The server refused the request: unknown session");
  // A failure of this PC, not of the service.
  t.failed_on_server(id_b, false);
  EXPECT_EQ(t.retry(id_b).rejection, "The server refused the request: not a failure on the server");
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_b) +
                            ": retry on the server ignored, the server did not fail this session"));
  // Covers both refusals above: neither the unknown session nor the local failure caused a
  // request.
  EXPECT_EQ(t.retries_sent(), 0u);

  // 409 "audio_gone": no longer retryable.
  t.failed_on_server(id_a);
  t.model.script_faults(testing::Endpoint::Retry, {testing::Fault::http(409, R"({"error":"audio_gone"})")});
  EXPECT_EQ(t.retry(id_a).rejection,
            "The server no longer has this recording's audio, so it cannot be processed again.");
  // The refusal clears the mark in the stored record, and the list then reports the row as not
  // retryable.
  EXPECT_EQ(t.stored(id_a)->server_failed, std::nullopt);
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_a) + ": retry refused (http 409 audio_gone)"));
  auto list = t.app.control().invoke("main", "local_recordings", json::Value(json::Object{}), BridgeApp::local());
  for (const auto& row : list.value.as_array())
    if (row.find_last("id")->as_string() == id_a) EXPECT_EQ(compact(*row.find_last("retryable")), "false");

  // 409 "note_trashed", in Japanese: stays retryable.
  t.app.state()->language.store(0);
  t.failed_on_server(id_c);
  t.model.script_faults(testing::Endpoint::Retry, {testing::Fault::http(409, R"({"error":"note_trashed"})")});
  EXPECT_EQ(t.retry(id_c).rejection, "この録音のノートはゴミ箱にあります。ノートを元に戻してから、もう一度お試しください。");
  // Unlike "audio_gone", this refusal leaves the mark in place, so the user can restore the note
  // and try again.
  EXPECT_EQ(t.stored(id_c)->server_failed, std::optional<bool>(true));
  // Back to English, because the sentences checked below are English; 0 selected Japanese.
  t.app.state()->language.store(1);

  // 409 "session is failed" with the status failed: the service's own error.
  t.failed_on_server(id_d);
  t.model.script_faults(testing::Endpoint::Retry, {testing::Fault::http(409, R"({"error":"session is failed"})")});
  // Has to follow failed_on_server, which sets up the recording with a bare status. The error
  // given here, not the text of the 409 body, is what the sentence must quote.
  t.model.set_recording(std::string(id_d), R"({"status":"failed","error":"the transcript was empty"})");
  EXPECT_EQ(t.retry(id_d).rejection,
            "Processing failed on the server: the transcript was empty. The audio is still on this PC.");
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_d) +
                            ": retry refused (http 409), the session is failed"));

  // The service cannot be reached.
  t.model.script_faults(testing::Endpoint::Retry, {testing::Fault::reset()});
  // The same session is retried after the refusal above. Getting as far as a network error shows
  // it was still marked as failed by the service; otherwise the answer would be "not a failure on
  // the server".
  auto unreachable = t.retry(id_d);
  // Only the beginning is compared, since the rest is the detail of the network error.
  EXPECT_TRUE(unreachable.rejection.starts_with("Cannot reach the server: ")) << unreachable.rejection;
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_d) + ": retry failed (network)"));
}

TEST(LocalRetry, AConflictWhileTheServiceWorksOnItIsFollowedAsAccepted) {
  RetryApp t;
  // A count this high keeps the recording in processing while the test looks at it, so the session
  // cannot finish and lose its folder before the checks.
  t.model.set_processing_polls(1000);
  ASSERT_EQ(t.app.start(), std::nullopt);
  ASSERT_TRUE(BridgeApp::routed(t.app, t.server));
  LogCapture logs;
  t.failed_on_server(id_a);
  // Overrides the "failed" that the helper has just set. No fault is scripted here: the model
  // answers 409 by itself because the recording is already processing.
  t.model.set_recording_status(std::string(id_a), "processing");
  auto r = t.retry(id_a);
  ASSERT_TRUE(r.resolved) << r.rejection;
  EXPECT_FALSE(logs.contains("retry accepted"));
  EXPECT_TRUE(logs.contains(std::string("session ") + std::string(id_a) +
                            ": retry refused (http 409), the session is processing; following it"));
  auto stored = t.stored(id_a);
  ASSERT_TRUE(stored);
  // The conflict changes the stored record as an accepted retry would: the phase moves from Failed
  // to Processing, and the old error and the mark are cleared.
  EXPECT_EQ(stored->phase, SessionPhase::Processing);
  EXPECT_EQ(stored->error, std::nullopt);
  EXPECT_EQ(stored->server_failed, std::nullopt);
  // The list shows it busy while the recorder follows it.
  auto list = t.app.control().invoke("main", "local_recordings", json::Value(json::Object{}), BridgeApp::local());
  ASSERT_EQ(list.value.as_array().size(), 1u);
  EXPECT_EQ(list.value.as_array()[0].find_last("phase")->as_string(), "busy");
  EXPECT_EQ(compact(*list.value.as_array()[0].find_last("retryable")), "false");
  // Busy: not deleted.
  EXPECT_EQ(compact(t.app.control().invoke("main", "local_discard", id_args(id_a), BridgeApp::local()).value), "false");
}

TEST(LocalRecordings, AFailureOfThisRunIsShownInTheUsersLanguage) {
  RetryApp t;
  ASSERT_EQ(t.app.start(), std::nullopt);
  ASSERT_TRUE(BridgeApp::routed(t.app, t.server));
  auto st = t.app.state();
  // Made an hour ago: an older failed session is the start-up's retention sweep's to delete.
  auto r = record(std::string(id_a), st->server_url, SessionPhase::Failed,
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(SystemClock().utc_now() - std::chrono::hours(1)));
  ASSERT_TRUE(store_save_session(*st->sessions, r));
  // The uploader is made on a thread of the runtime, as the commands make it.
  auto attach = [&]() -> rt::Task<bool> { co_return attach_stored_session(*st->recorder, std::string(id_a)) != nullptr; };
  // Attaching comes before the status is published, so that the recorder already holds the session
  // the failure belongs to.
  ASSERT_TRUE(t.app.runtime.block_on(attach()));
  // The stored record has no error text, so the message in the list can come only from this
  // status. The language is switched after publishing, which shows that the sentence is made when
  // the list is asked for.
  st->recorder->publish_status(std::string(id_a), SessionState::failed(SessionFailure::timeout()));
  st->language.store(0);
  auto list = t.app.control().invoke("main", "local_recordings", json::Value(json::Object{}), BridgeApp::local());
  ASSERT_EQ(list.value.as_array().size(), 1u);
  EXPECT_EQ(list.value.as_array()[0].find_last("message")->as_string(),
            "サーバーの処理が 1 時間で終わりませんでした。音声はこの PC に残っています。");
  // A failed session the recorder holds is deleted when the user asks.
  EXPECT_EQ(compact(t.app.control().invoke("main", "local_discard", id_args(id_a), BridgeApp::local()).value), "true");
  // Being held by the recorder does not block a delete by itself; the session followed in the test
  // above was refused because it was busy.
  EXPECT_FALSE(std::filesystem::exists(st->recordings / id_a));
}

}  // namespace
}  // namespace vornu

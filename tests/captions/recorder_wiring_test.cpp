// The program's recorder with its caption hub: a recording's start opens the captions of both
// tracks, its writers feed them, its stop closes them; and the quit's wait for closing tasks.
#include <gtest/gtest.h>

#include "core/captions/recorder_link.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/stop.hpp"
#include "harness.hpp"
#include "recorder/fixture.hpp"
#include "support/service_model.hpp"
#include "support/test_pki.hpp"
#include "support/vendor_server.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::CaptionsService;
using testing::kSession;
using testing::Reply;
using testing::VendorScript;
using testing::VendorServer;
using testing::VendorStep;
using namespace std::chrono_literals;

std::string sid_line(const std::string& id, std::string_view rest) {
  return "session " + id + ": " + std::string(rest);
}

class RecorderWithCaptions : public testing::RecorderFixture {
 protected:
  RecorderWithCaptions() : RecorderFixture(10.0) {
    server.set_model([this](const testing::RecordedRequest& r) -> std::optional<Reply> {
      if (auto answer = captions_service.handle(r)) return answer;
      return model.handle(r);
    });
    auto transport = net::make_beast_transport(runtime);
    // EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(transport);
    credentials = std::make_shared<api::CredentialSource>(nullptr, std::string(testing::test_api_key));
    api = std::make_shared<api::ApiClient>(api::default_client_config(server.base_url(), "Windows 11", "TESTPC"),
                                           *transport, credentials);
    store = std::make_shared<SessionStore>(root / "recordings", platform::local_folder_links());
    clock = std::make_shared<testing::SimClock>(sys);
    // As start-up builds them: the captions just before the recorder, which keeps them.
    link = make_recorder_captions({&runtime, api, nullptr, std::nullopt, pki.ca_file.string()});
    RecorderConfig config;
    // Short polls and retries, so that stop_and_finish sees the recording done well within its 30
    // s.
    config.uploader.status_poll = 20ms;
    config.uploader.retry_wait = 200ms;
    config.uploader.backoff = [](std::uint32_t) -> rt::Duration { return 20ms; };
    RecorderServices s;
    s.runtime = &runtime;
    s.api = api;
    s.store = store;
    s.platform = capture::make_audio_platform(sys);
    s.prefs = prefs;
    s.clock = clock;
    s.captions = link;
    recorder = Recorder::create(std::move(s), std::move(config));
  }

  // Returns a value, so it cannot use the ASSERT macros, which need a void function. If the start
  // fails the test is marked failed but goes on with whatever id the outcome holds.
  std::string start() {
    StartOutcome o = run(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
    EXPECT_EQ(o.kind, StartOutcome::Kind::Started);
    return o.session_id;
  }
  // Stops and waits until the service is done with the recording.
  void stop_and_finish(const std::string& id) {
    run(stop_recording(recorder));
    // The recording may still be the current one or may already have moved to the list of
    // sessions, so both are searched by id. An id found in neither counts as not done yet. A
    // failed ASSERT here leaves this helper, not the test that called it.
    ASSERT_TRUE(testing::eventually([&] {
      RecorderStatus st = recorder_status(*recorder);
      if (st.current && st.current->id == id) return st.current->state.kind == SessionState::Kind::Done;
      for (auto& e : st.sessions)
        if (e.id == id) return e.state.kind == SessionState::Kind::Done;
      return false;
    }, 30000ms));
  }

  // Members are destroyed in reverse order: link goes first, then the server, and only then the
  // model and captions_service that the server's handler calls through this. Moving server above
  // them would let the handler outlive what it uses.
  testing::TestPki pki = testing::make_test_pki();
  CaptionsService captions_service;
  testing::ServiceModel model;
  testing::StandInServer server;
  std::shared_ptr<RecorderCaptions> link;
};

TEST_F(RecorderWithCaptions, MockVendorShowsMockAndTheStopReportsUsageAndClosesTheCaptions) {
  captions_service.set_default_token(CaptionsService::mock_token());
  const std::string id = start();
  ASSERT_TRUE(testing::eventually([&] {
    return logs.contains(sid_line(id, "captions ours: Mock")) && logs.contains(sid_line(id, "captions theirs: Mock"));
  }));
  bool mock_partial = false;
  // The event list is read from its start, and the session id is compared so that the partial is
  // known to belong to this recording.
  for (auto& e : captions_since(*link->hub(), 0))
    mock_partial = mock_partial || (e.kind == CaptionEvent::Kind::Partial && e.session_id == id);
  EXPECT_TRUE(mock_partial);
  stop_and_finish(id);
  ASSERT_TRUE(testing::eventually([&] { return logs.contains(sid_line(id, "captions closed")); }));
  // Both tracks got a token and both report their usage when they close, so there are two of each
  // request. The counts are checked after the closing line, when the reports have been made.
  EXPECT_EQ(captions_service.usage_reports().size(), 2u);
  EXPECT_EQ(captions_service.token_requests().size(), 2u);
}

// The writer threads' audio reaches the vendor: one socket per track, 0.1 s frames.
TEST_F(RecorderWithCaptions, BothTracksStreamToTheVendorWhileTheRecordingRuns) {
  // The vendor uses the same pki whose CA file the constructor gave to make_recorder_captions;
  // with another one the caption client could not verify its certificate.
  VendorServer vendor(pki);
  VendorScript script;
  // The turn is sent after ten frames have arrived, so a committed "hello there" also shows that a
  // second of audio got through. The termination is held back until the client sends its final
  // message.
  script.steps = {VendorStep::text(testing::assemblyai::begin()), VendorStep::after_frames(10),
                  VendorStep::text(testing::assemblyai::turn("hello there", true, {{"hello", 0, 300}, {"there", 300, 600}}))};
  script.on_final = {VendorStep::text(testing::assemblyai::termination())};
  vendor.set_script(script);
  captions_service.set_default_token(CaptionsService::vendor_token("assemblyai", vendor.url("/v3/ws?token=tk-9")));
  const std::string id = start();
  ASSERT_TRUE(vendor.wait_for_connections(2, 10s));
  ASSERT_TRUE(vendor.wait_for_frames(0, 10, 10s));
  ASSERT_TRUE(vendor.wait_for_frames(1, 10, 10s));
  // Both connections run the same script, so the text has to be committed twice, once per track.
  // One commit would mean that a track was not streaming.
  ASSERT_TRUE(testing::eventually([&] {
    int n = 0;
    for (auto& e : captions_since(*link->hub(), 0)) n += e.kind == CaptionEvent::Kind::Committed && e.text == "hello there";
    return n == 2;
  }));
  stop_and_finish(id);
  ASSERT_TRUE(testing::eventually([&] { return logs.contains(sid_line(id, "captions closed")); }));
  for (auto& c : vendor.connections()) {
    EXPECT_TRUE(c.final_received);
    // An audio frame holds 0.1 s at 16 kHz: 1600 samples of 2 bytes, 3200 bytes. The text frame is
    // left out, as its size follows from its wording.
    for (auto& f : c.frames)
      if (!f.text) EXPECT_EQ(f.data.size(), 3200u);  // audio; the one text is the final message
  }
  auto saves = captions_service.transcripts();
  // Has to be an ASSERT: back() on an empty vector is undefined. The last save is the one looked
  // at, since earlier ones may have been made before the line was committed.
  ASSERT_FALSE(saves.empty());
  EXPECT_NE(saves.back().body.find("hello there"), std::string::npos);
}

// An unset option must not be read as false: nullopt leaves captions_off_here false, just as true
// does. The connector is made in all three cases, also when captions are off.
TEST(RecorderCaptionsSetUp, TheLocalSettingFalseAloneTurnsCaptionsOffHere) {
  CaptionRig rig;
  struct Case {
    std::optional<bool> setting;
    bool off_here;
  } cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
  for (auto& c : cases) {
    auto link = make_recorder_captions({&rig.runtime, rig.client, rig.app_config, c.setting, {}});
    EXPECT_EQ(link->hub()->captions_off_here, c.off_here);
    EXPECT_TRUE(link->hub()->connector);  // the websocket client is there
  }
}

TEST(RecorderCaptionsSetUp, QuitWaitNamesTheSessionsWhoseClosingItCutShort) {
  CaptionRig rig;
  testing::LogCapture logs;
  auto link = std::make_shared<RecorderCaptions>(rig.hub);
  // True if the wait ended by itself, false if the limit cut it off. The manual clock stands still
  // meanwhile, because the test thread is blocked here.
  auto quit_wait = [&](rt::Duration limit) {
    return rig.runtime.block_on(rt::with_timeout(limit, recorder_captions_close_for_quit(link))).has_value();
  };
  EXPECT_TRUE(quit_wait(5s));  // nothing closing
  Track tracks[] = {Track::Ours};
  link->caption_entry_get_or_create(kSession, tracks, {});
  link->captions_open(kSession);
  // The usage report below is sent only for a side that got its token.
  auto entry = caption_entry_get_or_create(*rig.hub, kSession, tracks, {});
  ASSERT_TRUE(eventually([&] {
    // The usage map is filled by tasks on the runtime's threads, so it is read under its mutex.
    // The entry is the one link made above; asking again for the same session returns it.
    std::lock_guard lk(entry->usage_mu);
    auto it = entry->usage.find(Track::Ours);
    return it != entry->usage.end() && it->second.token_received;
  }));
  rig.settle();
  Reply slow = Reply::json(200, "{}");  // the usage report hangs until the manual clock moves
  slow.delay = 600s;
  // Queued before the close, so that the closing task's report is the request that meets the slow
  // reply.
  rig.service.push_usage(slow);
  ASSERT_TRUE(link->captions_close(kSession));
  rig.settle();
  // The manual clock has not moved, so the report cannot be answered and the limit strikes. Being
  // cut short is what makes the wait log the sessions still closing.
  EXPECT_FALSE(quit_wait(200ms));
  const std::string cut = std::string("session ") + kSession +
                          ": captions did not close before exit; its transcript may be incomplete";
  EXPECT_EQ(logs.count(cut), 1u);
  // The closing task was left alone: once it can end, a new wait sees it end.
  ASSERT_TRUE(rig.run_until([&] { return logs.contains("captions closed"); }, 700s));
  EXPECT_TRUE(quit_wait(5s));
  // Still one line: a wait that ends by itself names no session.
  EXPECT_EQ(logs.count(cut), 1u);
  // Someone else's hub has nothing of ours to wait for.
  struct Other final : ::vornu::RecordingCaptions {
    void caption_entry_get_or_create(const std::string&, std::span<const Track>, ::vornu::SpeakerLookup) override {}
    CaptionAudioSink caption_audio_sink(const std::string&, Track) override { return {}; }
    void captions_open(const std::string&) override {}
    void captions_discard(const std::string&) override {}
    std::optional<rt::OneshotReceiver<CaptionsClosed>> captions_close(const std::string&) override { return {}; }
  };
  EXPECT_TRUE(rig.runtime.block_on(
      rt::with_timeout(1s, recorder_captions_close_for_quit(std::make_shared<Other>()))).has_value());
}

}  // namespace
}  // namespace vornu::captions

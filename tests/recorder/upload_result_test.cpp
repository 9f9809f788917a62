// What the end of a session's upload leaves on its record: a failure that is tried again at the
// next resume keeps the session's phase, so it is still picked up; a final one marks it failed.
#include <fmt/format.h>

#include <algorithm>

#include "core/recorder/stop.hpp"
#include "core/recorder/stored_sessions.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

class UploadResults : public RecorderFixture {
 protected:
  void SetUp() override { make_recorder("http://127.0.0.1:9"); }
};

TEST_F(UploadResults, RetriedKindsKeepThePhaseAndFinalOnesMarkTheSessionFailed) {
  struct Case {
    SessionFailure failure;
    SessionPhase phase;  // the record's, after the result
  } cases[] = {
      {SessionFailure::timeout(), SessionPhase::Uploading},
      {SessionFailure::still_missing(), SessionPhase::Uploading},
      {SessionFailure::unreachable("HTTP 503"), SessionPhase::Uploading},
      {SessionFailure::refused("HTTP 400: bad"), SessionPhase::Failed},
      {SessionFailure::server_failed("processing failed"), SessionPhase::Failed},
      {SessionFailure::audio_gone(), SessionPhase::Failed},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("0b7c1d2e-3f40-4a5b-8c6d-{:012}", ++n);
    SessionRecord rec;
    rec.id = id;
    rec.started_at = clock->utc_now();
    rec.server_base = "http://127.0.0.1:9";
    rec.phase = SessionPhase::Uploading;
    ASSERT_TRUE(store_save_session(*store, rec));
    auto uploader = run([&]() -> rt::Task<std::shared_ptr<SessionUploader>> {
      co_return attach_stored_session(*recorder, id);
    }());
    ASSERT_TRUE(uploader);
    record_upload_result(*recorder, id, *uploader, std::unexpected(c.failure));
    auto saved = store_load_session(*store, id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->phase, c.phase) << session_failure_fmt(c.failure);
    EXPECT_EQ(saved->error, session_failure_fmt(c.failure));
    auto st = recorder_status(*recorder);
    auto entry = std::find_if(st.sessions.begin(), st.sessions.end(), [&](const auto& e) { return e.id == id; });
    ASSERT_NE(entry, st.sessions.end());
    EXPECT_EQ(entry->state, SessionState::failed(c.failure));
    bool retried = c.phase != SessionPhase::Failed;
    EXPECT_EQ(logs.contains(fmt::format("session {}: failed: {} (tried again on the next resume)", id,
                                        session_failure_fmt(c.failure))),
              retried);
  }
}

}  // namespace
}  // namespace vornu::testing

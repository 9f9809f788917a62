/*
 * Polls the service for the fate of a finished recording and writes the final word into the
 * session record. Each final word is saved under the uploader's lock before the coroutine returns
 * it. Other status words and passing request failures lead to another poll until the time limit.
 */
#include "core/uploader/status_poll.hpp"

#include <chrono>

#include "core/api/endpoints.hpp"
#include "core/base/log.hpp"

namespace vornu {
namespace {
constexpr std::string_view target = "vornu_core::uploader";
}

rt::Task<std::expected<std::optional<std::string>, FinishOutcome>> uploader_status_retry(
    std::shared_ptr<SessionUploader> u) {
  // A steady clock, so changes of the system time do not move the limit.
  const auto deadline = std::chrono::steady_clock::now() + u->config.processing_limit;
  for (;;) {
    auto reply = co_await api::api_recording_status(u->api, u->session_id, u->config.request_timeout);
    if (!reply) {
      const auto& err = reply.error();
      // Rejected alone ends the polling; other failures are logged and retried.
      if (api::classify_api_error(err).kind == api::ServerFailure::Kind::Rejected)
        co_return std::unexpected(FinishOutcome::refused(api::api_error_fmt(err)));
      log::info(target, "session {}: status check failed, will retry: {}", u->session_id, api::api_error_fmt(err));
    } else if (reply->status == "done") {
      std::lock_guard lk(u->lock);
      auto& rec = u->state.record;
      rec.phase = SessionPhase::Done;
      // A reply without an id keeps the one already in the record, which is what gets returned.
      if (reply->meetingId) rec.meeting_id = reply->meetingId;
      save_session_state(*u, rec);
      co_return rec.meeting_id;
    } else if (reply->status == "failed") {
      std::string text = reply->error ? *reply->error : "processing failed";
      {
        std::lock_guard lk(u->lock);
        auto& rec = u->state.record;
        rec.phase = SessionPhase::Failed;
        rec.error = text;
        rec.server_failed = true;
        save_session_state(*u, rec);
      }
      co_return std::unexpected(FinishOutcome::server_failed(std::move(text)));
    } else if (reply->status == "abandoned") {
      {
        std::lock_guard lk(u->lock);
        auto& rec = u->state.record;
        rec.phase = SessionPhase::Failed;
        rec.error = "session is abandoned";
        rec.speaker_events.reset();
        rec.speaker_events_sent.reset();
        save_session_state(*u, rec);
      }
      co_return std::unexpected(FinishOutcome::abandoned());
    }
    // Checked after the reply, so the service is asked at least once even with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(FinishOutcome::timed_out());
    co_await rt::sleep_for(u->config.status_poll);
  }
}

}  // namespace vornu

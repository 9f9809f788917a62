/*
 * Runs the finish and then the status polling for one session, telling the recorder the phase,
 * turning a bad end of either step into a SessionFailure and deleting the stored session after
 * success.
 */
#include "core/uploader/upload_driver.hpp"

#include "core/store/session_store.hpp"
#include "core/uploader/status_poll.hpp"

namespace vornu {

rt::Task<UploadResult> upload_session(std::string session_id, std::shared_ptr<UploadRecorder> recorder,
                                      std::shared_ptr<SessionUploader> uploader,
                                      std::map<Track, std::uint32_t> expected,
                                      api::SpeakerEventsAtStop speaker_events) {
  if (recorder) recorder->publish_status(session_id, UploadPhase::Uploading);
  FinishOutcome finish = co_await finish_upload(uploader, std::move(expected), std::move(speaker_events));
  if (!finish_goes_to_polling(finish)) co_return std::unexpected(session_error_from_upload(finish));
  if (recorder) recorder->publish_status(session_id, UploadPhase::Processing);
  auto verdict = co_await uploader_status_retry(uploader);
  if (!verdict) co_return std::unexpected(session_error_from_upload(verdict.error()));
  // Reached only after "done", so a failed session keeps its files for another attempt. Without a
  // recorder there is nobody to ask, and the files are deleted.
  if (!recorder || !recorder->keep_originals()) store_delete_session(*uploader->store, uploader->session_id);
  co_return std::move(*verdict);
}

}  // namespace vornu

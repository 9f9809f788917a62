#include "core/uploader/finish.hpp"

namespace vornu {

bool finish_goes_to_polling(const FinishOutcome& o) {
  using K = FinishOutcome::Kind;
  if (o.kind == K::Finished || o.kind == K::LeftToServer) return true;
  return o.kind == K::SessionIs &&
         (o.text == "done" || o.text == "failed" || o.text == "uploaded" || o.text == "processing");
}

rt::Task<FinishOutcome> finish_upload(std::shared_ptr<SessionUploader>, std::map<Track, std::uint32_t>,
                                      api::SpeakerEventsAtStop) {
  co_return FinishOutcome::refused("not yet");
}

rt::Task<FinishOutcome> finish_recovered_session(api::SpeakerEventsAtStop speaker_events,
                                                 std::shared_ptr<SessionUploader> uploader,
                                                 std::map<Track, std::uint32_t> expected) {
  co_return co_await finish_upload(std::move(uploader), std::move(expected), std::move(speaker_events));
}

SessionFailure session_error_from_upload(const UploadError& e) {
  if (e.kind == UploadError::Kind::Refused && (e.text.starts_with("HTTP 404") || e.text.starts_with("HTTP 403")))
    return SessionFailure::other_account();
  if (e.kind == UploadError::Kind::Abandoned) return SessionFailure::superseded();
  return SessionFailure::refused(upload_error_fmt(e));
}

SessionFailure session_error_from_upload(const FinishOutcome& o) {
  using K = FinishOutcome::Kind;
  switch (o.kind) {
    case K::Refused: return session_error_from_upload(UploadError::refused(o.text));
    case K::Abandoned: return session_error_from_upload(UploadError::abandoned());
    case K::SessionIs: return session_error_from_upload(UploadError::session_is(o.text));
    case K::ServerFailed: return SessionFailure::server_failed(o.text);
    case K::TimedOut: return SessionFailure::timeout();
    case K::StillMissing:
    case K::Finished:
    case K::LeftToServer: break;
  }
  return SessionFailure::still_missing();
}

}  // namespace vornu

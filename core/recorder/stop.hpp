#pragma once
// The stop of a recording session, its entry points, and the end of a session's upload.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/finish.hpp"
#include "core/recorder/recorder.hpp"

namespace vornu {

using api::StopTrigger;

inline constexpr std::chrono::seconds reader_reply_wait{3};
inline constexpr std::chrono::seconds captions_close_wait{5};
inline constexpr std::chrono::seconds stop_wait_limit{10};
inline constexpr std::chrono::milliseconds stop_poll{100};

// Blocking: stops the sources, ends the writers, joins their threads, logs the stop line.
// The results are sorted by track, microphone first.
std::vector<WriterStats> close_capture(LiveSession live, const Clock& clock);

// True when it took the live session and stopped it.
rt::Task<bool> stop_session(std::shared_ptr<Recorder> recorder, std::string session_id,
                            std::optional<StopTrigger> trigger, bool clear_notice);

rt::Task<void> stop_recording(std::shared_ptr<Recorder> recorder);
rt::Task<void> stop_current_session(std::shared_ptr<Recorder> recorder, StopTrigger trigger);
rt::Task<bool> stop_session_by_id(std::shared_ptr<Recorder> recorder, std::string session_id, StopTrigger trigger);
rt::Task<void> stop_after_write_failure(std::string session_id, std::string text, std::shared_ptr<Recorder> recorder);

// Records the trigger unless one is recorded already, and saves.
void persist_session(SessionUploader& uploader, StopTrigger trigger);

// The result of a session's upload on its record and state.
void record_upload_result(Recorder& recorder, const std::string& session_id, SessionUploader& uploader,
                          const UploadResult& result);

// Follows the upload of a live session: notices from its troubles, the end when the service
// gives it up.
rt::Task<void> session_runner(std::shared_ptr<Recorder> recorder, std::string session_id,
                              std::shared_ptr<SessionUploader> uploader, rt::WatchReceiver<UploadStatus> status);

}  // namespace vornu

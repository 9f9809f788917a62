#pragma once
// After a recording stops: finish it, then follow the service's processing to its end.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/session_failure/session_failure.hpp"
#include "core/uploader/finish.hpp"
#include "core/uploader/session_uploader.hpp"

namespace vornu {

// The recorder's states that the upload sets.
enum class UploadPhase : std::uint8_t { Uploading = 0, Processing = 1 };

// What the upload uses of the recorder; the recorder implements it.
class UploadRecorder {
 public:
  virtual ~UploadRecorder() = default;
  // Replaces the session's state in the recorder's map and publishes the recorder status.
  virtual void publish_status(const std::string& session_id, UploadPhase phase) = 0;
  // The user keeps the recorded audio after a successful upload.
  virtual bool keep_originals() const = 0;
};

// Success carries the meeting id when the service named one.
using UploadResult = std::expected<std::optional<std::string>, SessionFailure>;

rt::Task<UploadResult> upload_session(std::string session_id, std::shared_ptr<UploadRecorder> recorder,
                                      std::shared_ptr<SessionUploader> uploader,
                                      std::map<Track, std::uint32_t> expected,
                                      api::SpeakerEventsAtStop speaker_events);

}  // namespace vornu

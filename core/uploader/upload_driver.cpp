#include "core/uploader/upload_driver.hpp"

namespace vornu {

rt::Task<UploadResult> upload_session(std::string, std::shared_ptr<UploadRecorder>, std::shared_ptr<SessionUploader>,
                                      std::map<Track, std::uint32_t>, api::SpeakerEventsAtStop) {
  co_return std::unexpected(SessionFailure::refused("not yet"));
}

}  // namespace vornu

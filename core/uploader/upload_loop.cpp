#include "core/uploader/upload_loop.hpp"

namespace vornu {

rt::Task<void> upload_chunks(std::shared_ptr<SessionUploader> uploader) { co_return; }
void uploader_kick(const std::shared_ptr<SessionUploader>&) {}
rt::Task<void> uploader_retry_timer(std::shared_ptr<SessionUploader>, rt::Duration, std::uint64_t) { co_return; }
void resume_paused_uploads(std::span<const std::shared_ptr<SessionUploader>>) {}
std::expected<std::string, UploadError> replace_with_silence(SessionUploader&, const std::filesystem::path&, Track,
                                                             std::uint32_t, std::optional<std::string_view>) {
  return std::unexpected(UploadError::refused("not yet"));
}

}  // namespace vornu

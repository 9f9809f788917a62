#include "core/uploader/status_poll.hpp"

namespace vornu {

rt::Task<std::expected<std::optional<std::string>, FinishOutcome>> uploader_status_retry(
    std::shared_ptr<SessionUploader>) {
  co_return std::unexpected(FinishOutcome::timed_out());
}

}  // namespace vornu

#pragma once
// Following a finished recording on the service until it is done, failed or abandoned.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/uploader/finish.hpp"
#include "core/uploader/session_uploader.hpp"

namespace vornu {

// GET /api/recordings/{id} every `status_poll` until a final word or `processing_limit`.
// Success carries the record's meeting id; failures are Refused, Abandoned, ServerFailed
// and TimedOut.
rt::Task<std::expected<std::optional<std::string>, FinishOutcome>> uploader_status_retry(
    std::shared_ptr<SessionUploader> uploader);

}  // namespace vornu

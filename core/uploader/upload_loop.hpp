#pragma once
// The one chunk upload loop of a session, and how it is started and restarted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/uploader/session_uploader.hpp"

namespace vornu {

// Sends the queued chunks in order until the queue is empty or a failure stops it. Started
// only by uploader_kick.
rt::Task<void> upload_chunks(std::shared_ptr<SessionUploader> uploader);

// Starts the loop when none runs, chunks wait and the wait reason is none, Paused or
// SignedOut. Any thread; takes the lock itself.
void uploader_kick(const std::shared_ptr<SessionUploader>& uploader);

// Kicks after `delay` unless the generation moved on meanwhile.
rt::Task<void> uploader_retry_timer(std::shared_ptr<SessionUploader> uploader, rt::Duration delay,
                                    std::uint64_t generation);

// After a sign-in change or a wake: clears Paused and SignedOut and kicks. The caller collects
// the uploaders of its recording, uploading and processing sessions without holding them
// under its own lock while this runs.
void resume_paused_uploads(std::span<const std::shared_ptr<SessionUploader>> uploaders);

// Writes a silent chunk in place of an unreadable or refused one and returns its bytes. The
// old file is kept beside it with ".corrupt" appended when its bytes were read.
std::expected<std::string, UploadError> replace_with_silence(SessionUploader& uploader,
                                                             const std::filesystem::path& path, Track track,
                                                             std::uint32_t number,
                                                             std::optional<std::string_view> old_bytes);

}  // namespace vornu

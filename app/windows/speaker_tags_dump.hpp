#pragma once
// The tray's speaker-tags dump: a fresh meeting-window reader writes what it sees into
// logs/speaker-tags, logs the count and opens that folder.
#include <filesystem>
#include <memory>

#include "core/speaker_tags/meeting_app_reader.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::speaker_dump {

// The dump on the calling thread (the tray's debug item runs it on "vornu-speaker-dump"):
// `opener` may be null (no files, the folder is still opened).
void dump_speaker_tags(const std::filesystem::path& folder, speaker_tags::SpeakerTagsOpener* opener, shell::App app);

}  // namespace vornu::speaker_dump

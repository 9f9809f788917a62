#pragma once
// The speaker-tags tree dump: what a fresh reader sees of the meeting applications' windows,
// one JSON file per process (the element trees and the speaker scan of them, with and without
// guesses), for a person looking into why speakers are not found. Never uploaded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/speaker_tags/markers.hpp"
#include "core/speaker_tags/meeting_app_reader.hpp"

namespace vornu::speaker_tags {

inline constexpr const char* dump_thread_name = "vornu-speaker-dump";
inline constexpr const char* dump_folder_name = "speaker-tags";
inline constexpr const char* no_meeting_window_note = "no meeting window found; top of the windows only";

// One dump file's content; the optional keys are left out when empty.
struct SpeakerTagsDumpDocument {
  std::string app;
  std::optional<std::string> process;
  std::string captured_at;
  std::optional<std::string> note;
  SpeakerScan parsed;
  SpeakerScan parsed_with_guesses;
  std::uint64_t truncated = 0;
  UiaElement root;
};

// Two-space indent, keys in the dump's order, no newline after the closing brace.
std::string dump_document_text(const SpeakerTagsDumpDocument& doc);
// RFC 3339 in UTC with the fraction's trailing zeros dropped; "YYYYMMDD-HHMMSS".
std::string dump_captured_at(UtcTime t);
std::string dump_file_stamp(UtcTime t);

struct SpeakerTagsDumpDeps {
  std::function<UtcTime()> utc_now;
  std::function<ReaderClock::time_point()> now;  // the reader's clock, for its deadlines
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Reads and writes the dump into `folder` (created with its parents); the files written, each
// through a temporary file and a rename. Logs its warnings; the count line is the caller's.
std::vector<std::filesystem::path> write_speaker_tags_dump(const std::filesystem::path& folder,
                                                           SpeakerTagsOpener& opener, const SpeakerTagsDumpDeps& deps);

}  // namespace vornu::speaker_tags

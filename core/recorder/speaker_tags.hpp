#pragma once
// The recorder's side of the speaker-tags reader: its start with a session, on a thread of its
// own, and the hand-over of its runs when the session stops.
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/speaker_tags/reader_handle.hpp"
#include "core/store/session_record.hpp"

namespace vornu {

class Recorder;

inline constexpr const char* speaker_reader_thread_name = "vornu-speaker-tags";

// None when the setting is off, the platform has no reader or its thread cannot start; each
// with its one line.
std::optional<speaker_tags::SpeakerReaderHandle> start_speaker_tags(Recorder& recorder, const std::string& session_id,
                                                                    MonoTime start);

}  // namespace vornu

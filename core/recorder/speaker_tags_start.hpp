#pragma once
// The start of a session's speaker-tags reader.
#include <optional>
#include <string>

#include "core/base/clock.hpp"
#include "core/recorder/speaker_tags.hpp"

namespace vornu {

class Recorder;

// None when the setting is off, the platform has no reader or its thread cannot start.
std::optional<SpeakerTagsControl> start_speaker_tags(Recorder& recorder, const std::string& session_id,
                                                     MonoTime start);

}  // namespace vornu

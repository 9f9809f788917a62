#pragma once
// The speaker of a caption line: whoever spoke most during it, when that covers half of it.
#include <optional>
#include <span>
#include <string>

#include "core/store/session_record.hpp"

namespace vornu::speaker_tags {

// Seconds from the recording's start; the runs in chronological order.
std::optional<std::string> dominant_speaker(double a, double b, std::span<const SpeakerEvent> runs);

}  // namespace vornu::speaker_tags

#pragma once
// The speaker of a caption line: whoever spoke most during it, when that covers half of it.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/store/session_record.hpp"

namespace vornu::speaker_tags {

// Seconds from the recording's start; the runs in chronological order.
std::optional<std::string> dominant_speaker(double a, double b, std::span<const SpeakerEvent> runs);

struct SpeakerReaderShared;
using SpeakerForSpan = std::function<std::optional<std::string>(double start, double end)>;
// The captions' lookup for one recording: the dominant speaker among the runs published so far,
// none at once while `enabled` says off. It holds both shares for as long as it lives.
SpeakerForSpan speaker_for_span(std::function<bool()> enabled, std::shared_ptr<SpeakerReaderShared> shared);

}  // namespace vornu::speaker_tags

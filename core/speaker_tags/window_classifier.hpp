#pragma once
// Which listed windows of meeting applications show a meeting, most likely first.
#include <vector>

#include "core/speaker_tags/element.hpp"

namespace vornu::speaker_tags {

// Keeps the candidates whose title or class shows a meeting for their application, ordered by
// microphone, then foreground, then application (Zoom, Teams, browser), stably.
std::vector<WindowCandidate> classify_meeting_window(std::vector<WindowCandidate> candidates);

}  // namespace vornu::speaker_tags

#pragma once
// The prompt window's view of the pending prompt: every text the card shows, in one language.
#include "core/base/clock.hpp"
#include "core/json/json.hpp"
#include "core/meeting_detect/detection.hpp"

namespace vornu::bridge {

// The view at `now` (the countdown of a calendar question is counted from it).
json::Value prompt_view(const PendingPrompt& prompt, bool english, UtcTime now);

}  // namespace vornu::bridge

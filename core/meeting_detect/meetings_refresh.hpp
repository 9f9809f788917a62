#pragma once
// The upcoming-meetings refresh: when it runs (shortly before each five-minute mark of the UTC
// clock, 30 s after a transient failure, only on a wake after a signed-out refusal) and what a
// reply does to the detection state.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/api/endpoints.hpp"
#include "core/base/clock.hpp"
#include "core/meeting_detect/detection.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu {

// In (0, 300] s: lead (75 s plus the jitter, at most 104 s) before the first five-minute mark
// strictly after now plus lead.
std::chrono::milliseconds next_refresh_delay(UtcTime now, std::chrono::milliseconds jitter);

inline constexpr std::chrono::seconds refresh_retry_delay{30};

struct MeetingsRefresh {
  std::shared_ptr<Detection> detection;
  std::shared_ptr<const Clock> clock;
  std::chrono::milliseconds jitter{0};
  // The service's "/api/meetings/upcoming?hours=24" with the account preferences it carries.
  std::function<rt::Task<std::expected<api::UpcomingMeetings, api::ApiError>>()> fetch;
  // Stamped as each pass begins.
  std::function<void()> started;
  // The settings' "autoRecordPolicy", and storing a new one there (with a save).
  std::function<std::optional<json::Value>()> cached_policy;
  std::function<void(const json::Value&)> store_policy;
  // The prompt events of a reply, applied once the detection lock is free.
  std::function<void(std::vector<PromptEvent>)> apply_events;
  // Until the delay has passed or the refresh is woken; without a delay only the wake.
  std::function<rt::Task<void>(std::optional<rt::Duration>)> wait;
};

// After a reply replaced the meetings: the open calendar prompt follows its meeting (withdrawn
// when it went away or moved out of reach, refreshed when anything of it changed); a call's
// prompt follows only its meeting's recordingBy. Called under the detection lock.
void follow_open_prompt(DetectionState& state, UtcTime now, std::vector<PromptEvent>& events);
// Every field of the meeting counts, times compared as instants.
bool same_meeting(const api::UpcomingMeeting& a, const api::UpcomingMeeting& b);

// One pass; the delay before the next (none: until a wake).
rt::Task<std::optional<rt::Duration>> refresh_meetings_pass(const MeetingsRefresh& deps);
// Never returns (until cancelled): the first pass at once.
rt::Task<void> refresh_meetings_task(MeetingsRefresh deps);

}  // namespace vornu

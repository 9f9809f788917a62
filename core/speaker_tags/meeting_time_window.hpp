#pragma once
// A calendar meeting's window in time (the stretch around it in which a call counts as that
// meeting and the meeting as live), the calendar meeting a call belongs to, and the meetings
// still ahead today. Pure functions over the detection state; callers hold its lock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/upcoming.hpp"
#include "core/auto_record/policy.hpp"
#include "core/base/clock.hpp"
#include "core/meeting_detect/call_app.hpp"
#include "core/meeting_detect/detection.hpp"

namespace vornu::speaker_tags {

// The end, or start + 1 h when there is none or it is not after the start, plus `after_end_sec`.
UtcTime meeting_window_end(UtcTime start, std::optional<UtcTime> end, double after_end_sec);
// start − before ≤ now ≤ window end, both bounds included.
bool meeting_window_contains(UtcTime start, std::optional<UtcTime> end, UtcTime now, double before_start_sec,
                             double after_end_sec);
// How far now lies outside the meeting's own span (zero inside it).
std::chrono::nanoseconds meeting_span_distance(UtcTime start, std::optional<UtcTime> end, UtcTime now);

bool meeting_window_contains(const api::UpcomingMeeting& m, UtcTime now, const auto_record::AutoRecordPolicy& p);

std::string_view match_reason_name(MatchReason r);  // "" for None

struct CalendarMatch {
  const api::UpcomingMeeting* meeting = nullptr;  // into the state's list
  MatchReason reason = MatchReason::None;
};
// The live meeting with a join link that a call of `app` belongs to: by provider, then by the
// distance from its span, then by a counterpart, then by list order. Never for slack,
// facetime or whatsapp.
std::optional<CalendarMatch> match_calendar_meeting(const DetectionState& state, CallApp app, UtcTime now);

// "a meeting is live", "the recorded meeting is live" or none.
std::optional<std::string_view> live_meeting_reason(const DetectionState& state, UtcTime now,
                                                    const std::optional<std::string>& recording_id,
                                                    const std::optional<std::string>& meeting_id);

// Whether the meeting is still ahead or running and starts before `day_end` (the next local
// midnight): not when its real end has passed, nor once its window has closed.
bool meeting_window_open_at(const api::UpcomingMeeting& m, UtcTime now, const auto_record::AutoRecordPolicy& p,
                            UtcTime day_end);

}  // namespace vornu::speaker_tags

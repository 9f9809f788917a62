#pragma once
// The sentences every window uses for a meeting's clock time, its time relative to now, a
// failed recording and a refused start; and the local offset those clock times are shown in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/recorder/session_start.hpp"
#include "core/session_failure/session_failure.hpp"

namespace vornu::strings {

// The start's time of day at `offset` ("9:05 AM" / "9:05"); with an end strictly after the
// start, "{start}–{end}".
std::string clock_text(bool english, UtcTime start, std::optional<UtcTime> end, std::chrono::seconds offset);

// Kind 0: the meeting is ahead; 1: it has started; any other: no meeting is left today.
std::string meeting_time_label(bool english, int kind, std::int64_t minutes);

std::string failure_text(bool english, const SessionFailure& failure);
std::string_view start_refusal_text(bool english, StartRefusal refusal);

// The local UTC offset in force at `moment`; zero when the system cannot say or names an
// offset of 26 hours or more.
std::chrono::seconds local_utc_offset(UtcTime moment);
// The same rule over a local time the system gave for `moment`; none means it gave none.
std::chrono::seconds utc_offset_from_local(UtcTime moment, std::optional<std::chrono::sys_seconds> local_fields);

}  // namespace vornu::strings

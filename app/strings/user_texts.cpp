/*
 * Turns times, failures and refusals into sentences for the user, in English or Japanese. The
 * clock texts work from a UTC time and an offset in seconds that the caller passes in; the
 * functions at the end work out that offset from the system's local time. The wording comes from
 * the language's table, and only the choice of sentence and the values put into it are decided
 * here.
 */
#include "app/strings/user_texts.hpp"

#include <fmt/format.h>

#include <ctime>

#include "app/strings/strings.hpp"
#include "config/build.hpp"
#include "core/system/calendar_time.hpp"

namespace vornu::strings {
namespace {

// The offset is added first and the result then read as if it were UTC. Rounding down to the day
// keeps the remainder between 0:00 and 23:59 for times before 1970 as well.
std::string time_of_day(bool english, UtcTime t, std::chrono::seconds offset) {
  auto local = std::chrono::floor<std::chrono::seconds>(t) + offset;
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::hh_mm_ss hms(local - day);
  auto hour = static_cast<int>(hms.hours().count());
  auto minute = static_cast<int>(hms.minutes().count());
  if (!english) return fmt::format("{}:{:02}", hour, minute);
  // The 12-hour dial has no 0: hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
  int dial = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", dial, minute, hour < 12 ? "AM" : "PM");
}

// The table supplies the words on either side of the identifier, so each language can place it
// where its grammar wants.
std::string log_hint(const Table& t) {
  return fmt::format("{}{}{}", t.log_hint_before, config::identifier, t.log_hint_after);
}

}  // namespace

std::string clock_text(bool english, UtcTime start, std::optional<UtcTime> end, std::chrono::seconds offset) {
  auto text = time_of_day(english, start, offset);
  // An end equal to or before the start is left out. Both times use the one offset, and no date
  // shows that an end falls on the next day.
  if (end && *end > start) text += "–" + time_of_day(english, *end, offset);
  return text;
}

std::string meeting_time_label(bool english, int kind, std::int64_t minutes) {
  const auto& t = table(english);
  if (kind == 0) {
    // 45 stays in minutes, 120 becomes 2 hours, and 150 becomes 2 hours and 30 minutes. The
    // temporary strings live until the call returns, and the result is a copy.
    if (minutes < 60) return with_texts(t.starts_in_minutes, {std::to_string(minutes)});
    if (minutes % 60 == 0) return with_texts(t.starts_in_hours, {std::to_string(minutes / 60)});
    return with_texts(t.starts_in_hours_minutes, {std::to_string(minutes / 60), std::to_string(minutes % 60)});
  }
  if (kind == 1) {
    if (minutes == 0) return std::string(t.started_just_now);
    return with_texts(t.started_minutes_ago, {std::to_string(minutes)});
  }
  return std::string(t.tray_no_more_meetings);
}

// Depending on the kind, the failure's own text is put into a sentence, used alone or left out;
// two kinds point to the log instead.
std::string failure_text(bool english, const SessionFailure& f) {
  const auto& t = table(english);
  using K = SessionFailure::Kind;
  switch (f.kind) {
    case K::NoAudioSource: return std::string(t.failure_no_audio_source);
    case K::MicrophoneUnavailable: return std::string(t.failure_microphone_unavailable);
    case K::NoAudioCaptured: return with_text(t.failure_no_audio_captured, log_hint(t));
    case K::Superseded: return std::string(t.failure_superseded);
    case K::OtherAccount: return std::string(t.failure_other_account);
    case K::Quota: return f.text;
    case K::Refused: return with_text(t.failure_refused, f.text);
    case K::ServerFailed: return with_text(t.failure_server_failed, f.text);
    case K::AudioGone: return std::string(t.failure_audio_gone);
    case K::NoteTrashed: return std::string(t.failure_note_trashed);
    case K::StillMissing: return with_text(t.failure_still_missing, log_hint(t));
    case K::Timeout: return std::string(t.failure_timeout);
    case K::Unreachable: return with_text(t.failure_unreachable, f.text);
    case K::Disk: return with_text(t.failure_disk, f.text);
  }
  // Reached only by a value outside the listed kinds.
  return f.text;
}

// The view points into the static table, so it stays valid after the return; a value outside the
// enumeration gives an empty one.
std::string_view start_refusal_text(bool english, StartRefusal refusal) {
  const auto& t = table(english);
  switch (refusal) {
    case StartRefusal::UpdateRequired: return t.start_refused_update;
    case StartRefusal::SignedOut: return t.start_refused_signed_out;
    case StartRefusal::ConsentNeeded: return t.start_refused_consent;
    case StartRefusal::InvalidMeeting: return t.start_refused_meeting;
  }
  return {};
}

// The local date and time are counted as if they were UTC, so their distance from the real moment
// is the offset: 21:00:30 local against 12:00:30 UTC gives 9 hours, or 32,400 seconds.
std::chrono::seconds utc_offset_from_local(UtcTime moment, std::optional<std::chrono::sys_seconds> local_fields) {
  if (!local_fields) return std::chrono::seconds(0);
  auto offset = *local_fields - std::chrono::floor<std::chrono::seconds>(moment);
  // 93,600 seconds are 26 hours; exactly that much, in either direction, is already refused.
  if (offset >= std::chrono::seconds(93'600) || offset <= std::chrono::seconds(-93'600)) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(offset);
}

std::chrono::seconds local_utc_offset(UtcTime moment) {
  // The system's time-zone rules stand in for Windows' conversion of a UTC time to local time.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
  std::tm local{};
  if (!system::local_tm(secs, local)) return utc_offset_from_local(moment, std::nullopt);
  // Fields out of range count as no answer and give a zero offset. That includes a leap second,
  // which std::tm may report as 60.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_year + 1900 > 9999 || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 59)
    return utc_offset_from_local(moment, std::nullopt);
  std::chrono::year_month_day ymd{std::chrono::year(local.tm_year + 1900),
                                  std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                  std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  // Catches days that the month does not have, which the checks above let through.
  if (!ymd.ok()) return utc_offset_from_local(moment, std::nullopt);
  std::chrono::sys_seconds fields = std::chrono::sys_days(ymd) + std::chrono::hours(local.tm_hour) +
                                    std::chrono::minutes(local.tm_min) + std::chrono::seconds(local.tm_sec);
  return utc_offset_from_local(moment, fields);
}

}  // namespace vornu::strings

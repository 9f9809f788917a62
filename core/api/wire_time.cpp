/*
 * Parses a date-time by fixed byte positions up to the seconds, then walks an index over the
 * optional fraction and the offset, which must end exactly at the end of the text. The fields are
 * combined as local time, moved to UTC by the offset, and checked for range before the conversion
 * to nanoseconds.
 */
#include "core/api/wire_time.hpp"

#include <chrono>

namespace vornu::api {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<WireTime> parse_wire_time(std::string_view s) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The length test comes before the fixed-index reads that follow, so those stay inside the text.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  // Position 10 is the separator: any single byte of the text is accepted there.
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // The calendar check refuses dates such as 30 February. A second of 60 passes for now and is
  // judged once the UTC time is known.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int kept = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++kept;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    // Pads to nine digits: ".25" becomes 250'000'000.
    while (kept < 9) {
      nanos *= 10;
      ++kept;
    }
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // A leap second counts as 59 here, so that it does not roll into the next day before the
  // month-end check.
  auto local = sys_days{ymd} + hours(hour) + minutes(minute) + seconds(second == 60 ? 59 : second);
  auto utc = local - minutes(offset);
  // Nanoseconds since 1970 reach only the years 1678 to 2261: a date beyond them is refused,
  // where the conversion would overflow.
  constexpr auto limit = duration_cast<seconds>(UtcTime::duration::max()) - days(1);
  if (utc.time_since_epoch() > limit || utc.time_since_epoch() < -limit) return std::nullopt;
  WireTime t;
  t.offset_minutes = offset;
  if (second == 60) {
    // The check uses UTC, not the written date: 2017-01-01T05:29:60+05:30 is 2016-12-31T23:59:60
    // in UTC and is accepted.
    auto day_start = floor<days>(utc);
    hh_mm_ss tod{utc - day_start};
    year_month_day d{day_start};
    bool last_of_month = d.day() == year_month_day_last{d.year(), month_day_last{d.month()}}.day();
    if (!last_of_month || tod.hours() != hours(23) || tod.minutes() != minutes(59)) return std::nullopt;
    t.instant = UtcTime(utc) + nanoseconds(999'999'999);
    return t;
  }
  t.instant = UtcTime(utc) + nanoseconds(nanos);
  return t;
}

}  // namespace vornu::api

/*
 * Reads the system clocks, turns UTC instants into text and back, and draws a short random delay.
 * Both formatters go through split, which breaks an instant into calendar fields; parse_rfc3339
 * goes the other way, checking fixed columns first and applying the zone offset last. No state is
 * kept between calls. Text that does not parse gives an empty optional, and a random source that
 * refuses gives a zero delay.
 */
#include "core/base/clock.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/base/random.hpp"

namespace vornu {

UtcTime SystemClock::utc_now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

MonoTime SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

namespace {

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Parts split(UtcTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so instants before 1970 land on the right day: one second
  // before the epoch gives 1969-12-31 with a rest of 23:59:59, where a truncating cast would leave
  // a negative time of day.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  auto rest = t - day_point;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Parts{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
               unsigned(h.count()), unsigned(m.count()), unsigned(s.count()), rest.count()};
}

}  // namespace

std::string format_utc_millis(UtcTime t) {
  auto p = split(t);
  // The division cuts and does not round: 123'999'999 ns prints as .123, so the text is never
  // later than the instant.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.nanos / 1'000'000);
}

std::string format_rfc3339(UtcTime t) {
  auto p = split(t);
  auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour,
                         p.minute, p.second);
  if (p.nanos != 0) {
    // Padding to nine digits keeps each digit's place before the trailing zeros go: 5'000 ns
    // becomes "000005000" and then ".000005".
    auto frac = fmt::format("{:09}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto Y = digits(0, 4), Mo = digits(5, 2), D = digits(8, 2), H = digits(11, 2), Mi = digits(14, 2),
       S = digits(17, 2);
  // The separators are read only once all six numbers are present; the seconds at column 17 prove
  // that the text has at least 19 bytes, so these indexes stay inside it.
  if (!Y || !Mo || !D || !H || !Mi || !S || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  year_month_day ymd{year{*Y}, month{unsigned(*Mo)}, day{unsigned(*D)}};
  if (!ymd.ok() || *H > 23 || *Mi > 59 || *S > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // After nine digits scale is 0: further digits are consumed but add nothing, so a longer
      // fraction is cut to nanoseconds and not refused.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone is required; a date-time that ends here has none and is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second is read as the last second of its minute.
  int sec = *S == 60 ? 59 : *S;
  // The offset is subtracted to reach UTC: 10:00 at +02:00 becomes 08:00.
  auto t = sys_days{ymd} + hours{*H} + minutes{*Mi} + seconds{sec} - minutes{offset_minutes};
  return UtcTime{duration_cast<nanoseconds>(t.time_since_epoch()) + nanoseconds{nanos}};
}

bool system_random_bytes(unsigned char (&out)[4]) { return secure_random(out); }

std::chrono::milliseconds random_delay_below_30s(const RandomBytes& source) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  // An empty std::function is caught here too, as calling it would throw.
  if (!source || !source(bytes)) return std::chrono::milliseconds{0};
  std::uint32_t v = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                    std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
  return std::chrono::milliseconds{v % 30'000};
}

}  // namespace vornu

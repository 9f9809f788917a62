#pragma once
// Date-times as the service sends them: RFC 3339 with an offset, kept with the offset and
// compared as instants.
#include <optional>
#include <string_view>

#include "core/base/clock.hpp"

namespace vornu::api {

struct WireTime {
  UtcTime instant;
  int offset_minutes = 0;  // as written; the instant already accounts for it

  bool operator==(const WireTime&) const = default;
};

// Four-digit year, month, day, any one separator character, hh:mm:ss, optional fraction (digits
// after the ninth ignored), "Z"/"z" or ±hh:mm, nothing after. A second of 60 only on the last
// second of a month in UTC, held as 59.999999999.
std::optional<WireTime> parse_wire_time(std::string_view text);

}  // namespace vornu::api

#pragma once
// Time sources handed to long-lived objects so tests can drive them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vornu {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime utc_now() const = 0;
  virtual MonoTime monotonic_now() const = 0;
};

// Reads the system's real-time and monotonic clocks; holds nothing.
class SystemClock final : public Clock {
 public:
  UtcTime utc_now() const override;
  MonoTime monotonic_now() const override;
};

// "2026-12-15T20:56:30.123Z": always three digits of milliseconds.
std::string format_utc_millis(UtcTime t);
// RFC 3339 with a fraction only when the instant has one, as few digits as needed.
std::string format_rfc3339(UtcTime t);
// Parses RFC 3339 date-times ("Z" or a numeric offset, optional fraction up to nanoseconds).
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// A random source filling 4 bytes; false when the system refuses.
using RandomBytes = std::function<bool(unsigned char (&)[4])>;
bool system_random_bytes(unsigned char (&out)[4]);

// A delay of 0 to 29,999 whole milliseconds; 0 when the random source fails.
std::chrono::milliseconds random_delay_below_30s(const RandomBytes& source = system_random_bytes);

}  // namespace vornu

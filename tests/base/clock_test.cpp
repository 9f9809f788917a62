#include "core/base/clock.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace vornu {
namespace {

TEST(RandomDelay, MapsRandomBytesBelowThirtySeconds) {
  struct Case {
    std::uint32_t value;
    long long expected_ms;
  } cases[] = {{1, 1}, {29'999, 29'999}, {30'000, 0}, {4'294'967'295u, 17'295}};
  for (auto c : cases) {
    auto source = [&](unsigned char (&b)[4]) {
      for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(c.value >> (8 * i));
      return true;
    };
    EXPECT_EQ(random_delay_below_30s(source).count(), c.expected_ms) << c.value;
  }
  EXPECT_EQ(random_delay_below_30s([](unsigned char (&)[4]) { return false; }).count(), 0);
  EXPECT_LT(random_delay_below_30s().count(), 30'000);
}

TEST(Rfc3339, FormatsAndParses) {
  UtcTime t = sys_days{2026y / 12 / 15} + 20h + 56min + 30s + 123456789ns;
  EXPECT_EQ(format_utc_millis(t), "2026-12-15T20:56:30.123Z");
  EXPECT_EQ(format_rfc3339(t), "2026-12-15T20:56:30.123456789Z");
  EXPECT_EQ(format_rfc3339(sys_days{1969y / 12 / 31} + 23h), "1969-12-31T23:00:00Z");
  EXPECT_EQ(parse_rfc3339("2026-12-15T20:56:30.123456789Z"), t);
  EXPECT_EQ(parse_rfc3339("2026-12-15T21:56:30.123456789+01:00"), t);
  for (auto bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-12-15T20:56:30", "2026-12-15T20:56:30.Z",
                   "2026-12-15T20:56:30Zx"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(SystemClock, MonotonicNeverDecreases) {
  SystemClock c;
  auto a = c.monotonic_now();
  auto b = c.monotonic_now();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace vornu

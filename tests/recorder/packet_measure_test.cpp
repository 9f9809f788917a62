// The sinks' level and peak of a packet, whose vector loops must agree with the plain rule at
// every length (the tail past the last whole vector included) and for odd samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/recorder/sinks.hpp"

namespace vornu {
namespace {

float plain_level(const std::vector<float>& v) {
  if (v.empty()) return -90.0f;
  double sum = 0.0;
  for (float x : v) sum += double(x) * double(x);
  double mean = sum / double(v.size());
  if (!(mean > 0.0)) return -90.0f;
  return float(std::max(20.0 * std::log10(std::sqrt(mean)), -90.0));
}

float plain_peak(const std::vector<float>& v) {
  float peak = 0.0f;
  for (float x : v)
    if (std::fabs(x) > peak) peak = std::fabs(x);
  return peak;
}

std::vector<float> signal(std::size_t n, std::size_t loud_at) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.25f * std::sin(0.37f * float(i)) * (i % 3 ? 1.0f : -1.0f);
  if (loud_at < n) v[loud_at] = -0.875f;  // the peak, negative, anywhere: in a vector or the tail
  return v;
}

TEST(PacketMeasure, LevelAndPeakMatchThePlainRuleAtEveryLength) {
  for (std::size_t n : {1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 960u, 961u, 975u})
    for (std::size_t loud_at : {std::size_t{0}, n / 2, n - 1, n}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " loud at " << loud_at);
      auto v = signal(n, loud_at);
      EXPECT_EQ(packet_peak(v), plain_peak(v));
      // Only the order of the additions differs: far below what a float in dB shows.
      EXPECT_NEAR(packet_level_db(v), plain_level(v), 1e-4f);
    }
}

TEST(PacketMeasure, SilenceEmptinessAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(packet_level_db({}), -90.0f);
  EXPECT_EQ(packet_peak({}), 0.0f);
  std::vector<float> zeros(960, 0.0f);
  EXPECT_EQ(packet_level_db(zeros), -90.0f);
  EXPECT_EQ(packet_peak(zeros), 0.0f);
  zeros[500] = -0.0f;
  EXPECT_EQ(packet_peak(zeros), 0.0f);
  std::vector<float> tiny(960, 0.0f);
  tiny[959] = 0.000002f;  // in the tail after the last whole vector of sixteen
  EXPECT_EQ(packet_peak(tiny), 0.000002f);
  EXPECT_EQ(packet_level_db(tiny), -90.0f);
  std::vector<float> full(960, 1.0f);
  EXPECT_EQ(packet_level_db(full), 0.0f);
  // NaN never raises the peak, wherever it sits; its level is the floor.
  for (std::size_t at : {0u, 5u, 16u, 959u}) {
    SCOPED_TRACE(at);
    auto v = signal(960, 300);
    v[at] = nan;
    EXPECT_EQ(packet_peak(v), 0.875f);
    EXPECT_EQ(packet_level_db(v), -90.0f);
  }
}

}  // namespace
}  // namespace vornu

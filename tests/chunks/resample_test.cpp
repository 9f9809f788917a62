#include "core/recorder/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "chunks/reference_resampler.hpp"

namespace vornu {
namespace {

struct FactorCase {
  std::uint32_t rate;
  std::uint64_t up, down, half, bank;
};

TEST(Resampler, FactorsAndFilterSizes) {
  const FactorCase cases[] = {
      {8000, 2, 1, 36, 144},        {11025, 640, 441, 36, 46080}, {16000, 1, 1, 36, 72},
      {22050, 320, 441, 49, 31360}, {24000, 2, 3, 54, 216},       {32000, 1, 2, 72, 144},
      {44100, 160, 441, 98, 31360}, {48000, 1, 3, 107, 214},      {96000, 1, 6, 214, 428},
      {192000, 1, 12, 427, 854},    {384000, 1, 24, 854, 1708},
  };
  for (const auto& c : cases) {
    Resampler r(c.rate);
    EXPECT_EQ(r.up(), c.up) << c.rate;
    EXPECT_EQ(r.down(), c.down) << c.rate;
    EXPECT_EQ(r.half(), c.half) << c.rate;
    EXPECT_EQ(r.taps(), 2 * c.half) << c.rate;
    EXPECT_EQ(r.bank().size(), c.bank) << c.rate;
    EXPECT_EQ(r.input_rate(), c.rate);
    // Every phase has unit gain for a constant input.
    for (std::uint64_t p = 0; p < r.up(); p += std::max<std::uint64_t>(1, r.up() / 7)) {
      double sum = 0;
      for (std::uint64_t k = 0; k < r.taps(); ++k) sum += r.bank()[p * r.taps() + k];
      EXPECT_NEAR(sum, 1.0, 1e-5) << c.rate << " phase " << p;
    }
  }
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// The fast resampler, fed in random pieces, equals the plain one bit for bit: its bank, every
// output and the count after the flush. 8001 Hz has factors too large for the grouped filter
// and takes the one-by-one path.
TEST(Resampler, MatchesThePlainDefinitionBitForBit) {
  for (auto kernel : {ResamplerKernel::Baseline, ResamplerKernel::Avx, ResamplerKernel::Avx512})
  for (std::uint32_t rate : {8000u, 8001u, 11025u, 16000u, 22050u, 24000u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
    Resampler fast(rate, kernel);
    SCOPED_TRACE(::testing::Message() << rate << " Hz, kernel " << static_cast<int>(fast.kernel()) << ", lanes "
                                      << fast.lanes());
    testing::ReferenceResampler ref(rate);
    ASSERT_EQ(fast.half(), ref.half);
    ASSERT_EQ(0, std::memcmp(fast.bank().data(), ref.bank.data(), ref.bank.size() * sizeof(float)));

    const auto input = noise(rate * 3 / 2 + 777, rate);
    std::mt19937 gen(rate + 1);
    std::vector<float> a, b;
    std::size_t at = 0;
    int round = 0;
    while (at < input.size()) {
      std::size_t piece = (round++ % 5 == 0) ? gen() % 4 : gen() % 3000;
      piece = std::min(piece, input.size() - at);
      std::span<const float> s(input.data() + at, piece);
      fast.process(s, a);
      ref.process(s, b);
      ASSERT_EQ(a.size(), b.size()) << "after " << at + piece << " samples";
      at += piece;
    }
    fast.flush(a);
    ref.flush(b);
    ASSERT_EQ(a.size(), b.size());
    const std::uint64_t expected = (input.size() * fast.up() + fast.down() - 1) / fast.down();
    EXPECT_EQ(a.size(), expected);
    EXPECT_EQ(fast.produced(), expected);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
  }
}

TEST(Resampler, OneSecondGivesSixteenThousandOutputsOnceFlushed) {
  for (std::uint32_t rate : {48000u, 44100u, 16000u, 8000u, 384000u}) {
    Resampler r(rate);
    std::vector<float> in(rate, 0.25f), out;
    r.process(in, out);
    EXPECT_LT(out.size(), 16000u) << rate;
    r.flush(out);
    EXPECT_EQ(out.size(), 16000u) << rate;
    EXPECT_EQ(r.consumed(), rate);
  }
}

TEST(Resampler, ConstantInputPassesWithUnitGainOnceInsideTheInput) {
  Resampler r(48000);
  std::vector<float> in(4800, 1.0f), out;
  r.process(in, out);
  ASSERT_GT(out.size(), 100u);
  // Output n sits at input 3n; its window reaches before sample 0 while 3n < half - 1.
  const std::size_t first_full = (r.half() - 1 + 2) / 3;
  for (std::size_t n = first_full; n < out.size(); ++n) EXPECT_NEAR(out[n], 1.0f, 1e-5f) << n;
  EXPECT_LT(out[0], 0.9f);
}

TEST(Resampler, WaitsUntilTheWindowIsCovered) {
  Resampler r(16000);
  std::vector<float> out;
  std::vector<float> in(36, 0.5f);
  r.process(in, out);  // consumed == half: nothing yet
  EXPECT_TRUE(out.empty());
  r.process(std::vector<float>(64, 0.5f), out);
  // 100 in, the last 36 wait for more input or the flush.
  EXPECT_EQ(out.size(), 64u);
  r.flush(out);
  EXPECT_EQ(out.size(), 100u);
  EXPECT_LE(r.history_size(), r.half() + r.lanes() + 1);  // only the zero lead-in for a later window
}

TEST(Resampler, HistoryStaysSmallBetweenCalls) {
  Resampler r(44100);
  std::vector<float> out;
  const auto in = noise(441, 3);
  for (int i = 0; i < 200; ++i) {
    out.clear();
    r.process(in, out);
    // About two windows, plus the span of one group of lanes that may be recomputed.
    EXPECT_LE(r.history_size(), 2 * r.half() + (r.lanes() * r.down() + r.up() - 1) / r.up() + 4);
  }
}

}  // namespace
}  // namespace vornu

/*
 * Converts audio from a given rate to 16 kHz by direct convolution. The constructor builds one row
 * of filter weights per output phase; process and flush append input to history and let produce
 * emit the outputs whose windows are covered. Positions come from the running counts consumed,
 * produced and base, so cutting the input into different pieces does not change the result.
 */
#pragma once
// A plain, one-output-at-a-time resampler written straight from the filter's definition; the
// fast one must match it bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vornu::testing {

class ReferenceResampler {
 public:
  explicit ReferenceResampler(std::uint32_t rate) {
    // Finds the greatest common divisor of the two rates: 48000 gives 16000, so up = 1 and down =
    // 3.
    std::uint32_t a = rate, b = 16000;
    while (b != 0) {
      std::uint32_t t = a % b;
      a = b;
      b = t;
    }
    up = 16000 / a;
    down = rate / a;
    double ratio = static_cast<double>(up) / static_cast<double>(down);
    double cutoff = std::min(ratio, 1.0) * 0.5 * 0.9;
    cutoff = cutoff + cutoff;
    // At 48000 the doubled cutoff is 0.3, so half = ceil(106.67) = 107 inputs.
    half = static_cast<std::uint64_t>(std::ceil(32.0 / cutoff));
    taps = 2 * half;
    bank.resize(up * taps);
    const double pi = 3.141592653589793;
    for (std::uint64_t p = 0; p < up; ++p) {
      double offset = (static_cast<double>(p) / static_cast<double>(up) + static_cast<double>(half)) - 1.0;
      std::vector<double> h(taps);
      double sum = 0.0;
      for (std::uint64_t k = 0; k < taps; ++k) {
        double d = offset - static_cast<double>(k);
        double s = cutoff * d;
        double sinc = std::fabs(s) < 1e-12 ? 1.0 : std::sin(pi * s) / (pi * s);
        double t = d / static_cast<double>(half);
        double w = 0.0;
        if (std::fabs(t) < 1.0) {
          double u = (t + 1.0) * pi;
          w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(u + u) - 0.01168 * std::cos(u * 3.0);
        }
        h[k] = sinc * cutoff * w;
        sum += h[k];
      }
      // Each row is scaled to sum to 1, so a constant input keeps its level.
      for (std::uint64_t k = 0; k < taps; ++k) bank[p * taps + k] = static_cast<float>(h[k] / sum);
    }
  }

  void process(std::span<const float> in, std::vector<float>& out) {
    history.insert(history.end(), in.begin(), in.end());
    consumed += in.size();
    // The window ends half inputs after the position, so with half = 36 and 100 inputs only
    // positions below 64 are ready.
    produce(static_cast<std::int64_t>(consumed) - static_cast<std::int64_t>(half), out);
    std::int64_t drop = static_cast<std::int64_t>((down * produced) / up) -
                        static_cast<std::int64_t>(half + base) + 1;
    if (drop > 0) {
      auto n = std::min<std::size_t>(static_cast<std::size_t>(drop), history.size());
      history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(n));
      base += n;
    }
  }

  void flush(std::vector<float>& out) {
    // These zeros cover the last windows, but consumed leaves them out, so no output is placed
    // beyond the real input.
    history.insert(history.end(), half, 0.0f);
    produce(static_cast<std::int64_t>(consumed), out);
    history.clear();
    base = consumed;
  }

  std::uint64_t up, down, half, taps;
  std::vector<float> bank;
  std::uint64_t consumed = 0, produced = 0, base = 0;
  std::vector<float> history;

 private:
  void produce(std::int64_t limit, std::vector<float>& out) {
    for (;;) {
      auto pos = static_cast<std::int64_t>((down * produced) / up);
      if (pos >= limit) return;
      std::uint64_t phase = (down * produced) % up;
      float acc = 0.0f;
      for (std::uint64_t k = 0; k < taps; ++k) {
        std::int64_t i = pos - static_cast<std::int64_t>(half) + 1 + static_cast<std::int64_t>(k);
        if (i < 0) continue;
        // Adds in float and in rising k; another order could round differently and break the
        // bit-for-bit match.
        acc += history[static_cast<std::size_t>(i) - base] * bank[phase * taps + k];
      }
      out.push_back(acc);
      ++produced;
    }
  }
};

}  // namespace vornu::testing

#include "core/recorder/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vornu {
namespace {

constexpr double pi = 3.141592653589793;
constexpr std::size_t lanes = Resampler::lanes;
// Above this the re-laid coefficients would cost more memory than they save time; only odd
// rates with large factors get there, and they are computed one output at a time.
constexpr std::size_t max_grouped_floats = std::size_t{4} << 20;

std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
  while (b != 0) {
    std::uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

typedef float v8f __attribute__((vector_size(32)));

struct GroupJob {
  const float* x;      // first input sample of lane 0's window
  const float* c;      // the residue's pattern, `lanes` floats per step
  std::size_t steps;
  std::size_t avail;   // lanes that are real outputs
};

// Each lane adds its products strictly in tap order; lanes never mix, so the result of every
// lane equals a plain sequential dot product whatever the vector width. The zero coefficients
// at a lane's ends add +-0 to a sum that started at +0, which leaves it unchanged.
// Bounds are the caller's (the history keeps slack behind its data for partial groups), and
// instrumenting every load would make sanitizer builds crawl through long recordings.
template <int G>
__attribute__((always_inline, no_sanitize("address,undefined"))) inline void run_groups(const GroupJob* jobs, float* res) {
  v8f acc[G];
  std::size_t common = jobs[0].steps;
  for (int g = 0; g < G; ++g) {
    acc[g] = v8f{};
    common = std::min(common, jobs[g].steps);
  }
  for (std::size_t t = 0; t < common; ++t) {
    for (int g = 0; g < G; ++g) {
      v8f c;
      std::memcpy(&c, jobs[g].c + t * lanes, sizeof c);
      acc[g] += c * jobs[g].x[t];
    }
  }
  for (int g = 0; g < G; ++g) {
    for (std::size_t t = common; t < jobs[g].steps; ++t) {
      v8f c;
      std::memcpy(&c, jobs[g].c + t * lanes, sizeof c);
      acc[g] += c * jobs[g].x[t];
    }
    std::memcpy(res + g * lanes, &acc[g], sizeof acc[g]);
  }
}

#define VORNU_GROUP_DISPATCH(name, attr)                              \
  attr __attribute__((no_sanitize("address,undefined"))) void name(const GroupJob* jobs, int count, float* res) {       \
    switch (count) {                                                  \
      case 4: run_groups<4>(jobs, res); break;                        \
      case 3: run_groups<3>(jobs, res); break;                        \
      case 2: run_groups<2>(jobs, res); break;                        \
      default: run_groups<1>(jobs, res); break;                       \
    }                                                                 \
  }

VORNU_GROUP_DISPATCH(groups_baseline, )
#if defined(__x86_64__) || defined(__i386__)
VORNU_GROUP_DISPATCH(groups_avx, __attribute__((target("avx"))))
#endif

bool cpu_has_avx() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

}  // namespace

Resampler::Resampler(std::uint32_t input_rate) : input_rate_(input_rate) {
  // The order of these operations decides `half` at rates such as 22,050 and 44,100 Hz.
  std::uint32_t g = gcd(input_rate, output_rate);
  up_ = output_rate / g;
  down_ = input_rate / g;
  double ratio = static_cast<double>(up_) / static_cast<double>(down_);
  double cutoff = std::min(ratio, 1.0) * 0.5 * 0.9;
  cutoff = cutoff + cutoff;
  half_ = static_cast<std::uint64_t>(std::ceil(32.0 / cutoff));
  const std::size_t taps = 2 * half_;
  const double halfd = static_cast<double>(half_);

  bank_.resize(up_ * taps);
  std::vector<double> h(taps);
  for (std::uint64_t p = 0; p < up_; ++p) {
    double offset = (static_cast<double>(p) / static_cast<double>(up_) + halfd) - 1.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      double d = offset - static_cast<double>(k);
      double s = cutoff * d;
      double sinc = std::fabs(s) < 1e-12 ? 1.0 : std::sin(pi * s) / (pi * s);
      double t = d / halfd;
      double window = 0.0;
      if (std::fabs(t) < 1.0) {
        double u = (t + 1.0) * pi;
        window = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(u + u) - 0.01168 * std::cos(u * 3.0);
      }
      h[k] = sinc * cutoff * window;
      sum += h[k];
    }
    for (std::size_t k = 0; k < taps; ++k) bank_[p * taps + k] = static_cast<float>(h[k] / sum);
  }

  // Lane offsets of `lanes` consecutive outputs starting at each residue of the output index.
  std::vector<std::uint32_t> offsets(up_ * lanes);
  std::uint64_t widest = 0;
  for (std::uint64_t r = 0; r < up_; ++r) {
    std::uint64_t pos0 = (down_ * r) / up_;
    for (std::size_t j = 0; j < lanes; ++j)
      offsets[r * lanes + j] = static_cast<std::uint32_t>((down_ * (r + j)) / up_ - pos0);
    widest = std::max<std::uint64_t>(widest, offsets[r * lanes + lanes - 1]);
  }
  const std::size_t max_steps = taps + widest;
  slack_ = max_steps + lanes;
  if (up_ * max_steps * lanes <= max_grouped_floats) {
    group_stride_ = max_steps * lanes;
    grouped_.assign(up_ * group_stride_, 0.0f);
    group_steps_.resize(up_);
    group_offsets_ = std::move(offsets);
    for (std::uint64_t r = 0; r < up_; ++r) {
      float* pattern = grouped_.data() + r * group_stride_;
      group_steps_[r] = static_cast<std::uint32_t>(taps + group_offsets_[r * lanes + lanes - 1]);
      for (std::size_t j = 0; j < lanes; ++j) {
        std::uint64_t phase = (down_ * (r + j)) % up_;
        const float* row = bank_.data() + phase * taps;
        std::size_t d = group_offsets_[r * lanes + j];
        for (std::size_t k = 0; k < taps; ++k) pattern[(d + k) * lanes + j] = row[k];
      }
    }
  }
  use_avx_ = cpu_has_avx();
  reset_history(-static_cast<std::int64_t>(half_));
}

void Resampler::reset_history(std::int64_t first_index) {
  // Zeros stand for the input before `first_index + half`, so no window needs a bounds test.
  len_ = half_;
  hist_first_ = first_index;
  if (hist_.size() < len_ + slack_) hist_.resize(len_ + slack_);
  std::fill(hist_.begin(), hist_.begin() + static_cast<std::ptrdiff_t>(len_), 0.0f);
}

void Resampler::append(std::span<const float> input) {
  if (hist_.size() < len_ + input.size() + slack_) hist_.resize(len_ + input.size() + slack_);
  if (!input.empty()) std::memcpy(hist_.data() + len_, input.data(), input.size() * sizeof(float));
  len_ += input.size();
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  append(input);
  consumed_ += input.size();
  produce(static_cast<std::int64_t>(consumed_) - static_cast<std::int64_t>(half_), out);
  // Keep only what the next output needs: from its first tap on.
  std::int64_t keep_from = static_cast<std::int64_t>((down_ * produced_) / up_) -
                           static_cast<std::int64_t>(half_) + 1;
  std::int64_t drop = keep_from - hist_first_;
  if (drop > 0) {
    std::size_t n = std::min(static_cast<std::size_t>(drop), len_);
    std::memmove(hist_.data(), hist_.data() + n, (len_ - n) * sizeof(float));
    len_ -= n;
    hist_first_ += static_cast<std::int64_t>(n);
  }
}

void Resampler::flush(std::vector<float>& out) {
  if (hist_.size() < len_ + half_ + slack_) hist_.resize(len_ + half_ + slack_);
  std::fill(hist_.begin() + static_cast<std::ptrdiff_t>(len_),
            hist_.begin() + static_cast<std::ptrdiff_t>(len_ + half_), 0.0f);
  len_ += half_;
  produce(static_cast<std::int64_t>(consumed_), out);
  reset_history(static_cast<std::int64_t>(consumed_) - static_cast<std::int64_t>(half_));
}

void Resampler::produce_scalar(std::int64_t limit, std::vector<float>& out) {
  const std::size_t taps = 2 * half_;
  for (;;) {
    std::uint64_t scaled = down_ * produced_;
    auto pos = static_cast<std::int64_t>(scaled / up_);
    if (pos >= limit) break;
    const float* c = bank_.data() + (scaled % up_) * taps;
    const float* x = hist_.data() + (pos - static_cast<std::int64_t>(half_) + 1 - hist_first_);
    float acc = 0.0f;
    for (std::size_t k = 0; k < taps; ++k) acc += c[k] * x[k];
    out.push_back(acc);
    ++produced_;
  }
}

void Resampler::produce(std::int64_t limit, std::vector<float>& out) {
  if (grouped_.empty()) {
    produce_scalar(limit, out);
    return;
  }
  const auto half = static_cast<std::int64_t>(half_);
  GroupJob jobs[4];
  alignas(32) float res[4 * lanes];
  for (;;) {
    std::uint64_t n = produced_;
    int count = 0;
    while (count < 4) {
      auto pos0 = static_cast<std::int64_t>((down_ * n) / up_);
      if (pos0 >= limit) break;
      std::uint64_t r = n % up_;
      const std::uint32_t* offs = group_offsets_.data() + r * lanes;
      std::size_t avail = 1;
      while (avail < lanes && pos0 + offs[avail] < limit) ++avail;
      jobs[count++] = {hist_.data() + (pos0 - half + 1 - hist_first_),
                       grouped_.data() + r * group_stride_, group_steps_[r], avail};
      n += avail;
      if (avail < lanes) break;
    }
    if (count == 0) break;
#if defined(__x86_64__) || defined(__i386__)
    if (use_avx_)
      groups_avx(jobs, count, res);
    else
#endif
      groups_baseline(jobs, count, res);
    for (int g = 0; g < count; ++g) out.insert(out.end(), res + g * lanes, res + g * lanes + jobs[g].avail);
    produced_ = n;
  }
}

}  // namespace vornu

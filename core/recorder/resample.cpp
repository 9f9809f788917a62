#include "core/recorder/resample.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <numeric>

namespace vornu {
namespace {

constexpr double pi = 3.141592653589793;
// Above this the re-laid coefficients would cost more memory than they save time; only odd
// rates with large factors get there, and they are computed one output at a time.
constexpr std::size_t max_grouped_floats = std::size_t{4} << 20;
constexpr int max_batch = 8;  // lane groups handed to a kernel at once

typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));

struct GroupJob {
  const float* x;      // first input sample of lane 0's window
  const float* c;      // the group's pattern, one vector of lanes per step
  std::size_t steps;
  std::size_t avail;   // lanes that are real outputs
};

// Each lane adds its products strictly in tap order; lanes never mix, so the result of every
// lane equals a plain sequential dot product whatever the vector width. The zero coefficients
// at a lane's ends add +-0 to a sum that started at +0, which leaves it unchanged.
// Bounds are the caller's (the history keeps slack behind its data for partial groups), and
// instrumenting every load would make sanitizer builds crawl through long recordings.
template <class V, int G>
__attribute__((always_inline, no_sanitize("address,undefined"))) inline void run_groups(const GroupJob* jobs,
                                                                                        float* res) {
  constexpr std::size_t width = sizeof(V) / sizeof(float);
  V acc[G];
  std::size_t common = jobs[0].steps;
  for (int g = 0; g < G; ++g) {
    acc[g] = V{};
    common = std::min(common, jobs[g].steps);
  }
  for (std::size_t t = 0; t < common; ++t) {
    for (int g = 0; g < G; ++g) {
      V c;
      std::memcpy(&c, jobs[g].c + t * width, sizeof c);
      acc[g] += c * jobs[g].x[t];
    }
  }
  for (int g = 0; g < G; ++g) {
    for (std::size_t t = common; t < jobs[g].steps; ++t) {
      V c;
      std::memcpy(&c, jobs[g].c + t * width, sizeof c);
      acc[g] += c * jobs[g].x[t];
    }
    std::memcpy(res + g * width, &acc[g], sizeof acc[g]);
  }
}

// When every group uses the one pattern (up = 1), each coefficient vector is loaded once per
// step for all groups; the arithmetic per lane is the same as above.
template <class V, int G>
__attribute__((always_inline, no_sanitize("address,undefined"))) inline void run_groups_shared(const GroupJob* jobs,
                                                                                               float* res) {
  constexpr std::size_t width = sizeof(V) / sizeof(float);
  V acc[G];
  for (int g = 0; g < G; ++g) acc[g] = V{};
  const std::size_t steps = jobs[0].steps;
  const float* cp = jobs[0].c;
  for (std::size_t t = 0; t < steps; ++t) {
    V c;
    std::memcpy(&c, cp + t * width, sizeof c);
    for (int g = 0; g < G; ++g) acc[g] += c * jobs[g].x[t];
  }
  for (int g = 0; g < G; ++g) std::memcpy(res + g * width, &acc[g], sizeof acc[g]);
}

// Up to eight groups at a time: their sums are independent chains, so the adds of one step
// overlap instead of waiting on each other's latency. The baseline's 16 vector registers hold
// only four groups' sums (each 256-bit vector is two there), so it stops at four.
#define VORNU_GROUP_CASES(run, V)                      \
  switch (count) {                                     \
    case 8: run<V, 8>(jobs, res); break;               \
    case 7: run<V, 7>(jobs, res); break;               \
    case 6: run<V, 6>(jobs, res); break;               \
    case 5: run<V, 5>(jobs, res); break;               \
    case 4: run<V, 4>(jobs, res); break;               \
    case 3: run<V, 3>(jobs, res); break;               \
    case 2: run<V, 2>(jobs, res); break;               \
    default: run<V, 1>(jobs, res); break;              \
  }
#define VORNU_GROUP_CASES_NARROW(run, V)               \
  switch (count) {                                     \
    case 4: run<V, 4>(jobs, res); break;               \
    case 3: run<V, 3>(jobs, res); break;               \
    case 2: run<V, 2>(jobs, res); break;               \
    default: run<V, 1>(jobs, res); break;              \
  }
#define VORNU_GROUP_DISPATCH(name, V, attr, cases)                                                    \
  attr __attribute__((no_sanitize("address,undefined"))) void name(const GroupJob* jobs, int count,  \
                                                                   float* res) {                     \
    cases(run_groups, V)                                                                             \
  }                                                                                                  \
  attr __attribute__((no_sanitize("address,undefined"))) void name##_shared(const GroupJob* jobs,    \
                                                                            int count, float* res) { \
    cases(run_groups_shared, V)                                                                      \
  }

VORNU_GROUP_DISPATCH(groups_baseline, v8f, , VORNU_GROUP_CASES_NARROW)
#if defined(__x86_64__) || defined(__i386__)
#define VORNU_HAVE_X86_KERNELS 1
VORNU_GROUP_DISPATCH(groups_avx, v8f, __attribute__((target("avx"))), VORNU_GROUP_CASES)
VORNU_GROUP_DISPATCH(groups_avx512, v16f, __attribute__((target("avx512f"))), VORNU_GROUP_CASES)
#endif

bool supported(ResamplerKernel k) {
  switch (k) {
    case ResamplerKernel::Baseline: return true;
#if defined(VORNU_HAVE_X86_KERNELS)
    case ResamplerKernel::Avx: return __builtin_cpu_supports("avx");
    case ResamplerKernel::Avx512: return __builtin_cpu_supports("avx512f");
#endif
    default: return false;
  }
}

ResamplerKernel choose_kernel(ResamplerKernel wanted) {
  if (wanted != ResamplerKernel::Best && supported(wanted)) return wanted;
  for (auto k : {ResamplerKernel::Avx512, ResamplerKernel::Avx})
    if (supported(k)) return k;
  return ResamplerKernel::Baseline;
}

}  // namespace

Resampler::Resampler(std::uint32_t input_rate, ResamplerKernel kernel) : input_rate_(input_rate) {
  // The order of these operations decides `half` at rates such as 22,050 and 44,100 Hz.
  std::uint32_t g = std::gcd(input_rate, output_rate);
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

  kernel_ = choose_kernel(kernel);
  lanes_ = kernel_ == ResamplerKernel::Avx512 ? 16 : 8;
  const std::size_t lanes = lanes_;
  // Groups of `lanes` consecutive outputs start only at multiples of `align_`, so they need one
  // coefficient pattern per multiple below `up` (one in all when `up` is odd); a group that
  // straddles the end of the previous call is recomputed and its first lanes dropped.
  align_ = std::gcd<std::uint64_t>(up_, lanes);
  const std::uint64_t patterns = up_ / align_;
  std::vector<std::uint32_t> offsets(patterns * lanes);
  for (std::uint64_t i = 0; i < patterns; ++i) {
    std::uint64_t r = i * align_;
    std::uint64_t pos0 = (down_ * r) / up_;
    for (std::size_t j = 0; j < lanes; ++j)
      offsets[i * lanes + j] = static_cast<std::uint32_t>((down_ * (r + j)) / up_ - pos0);
    widest_ = std::max<std::uint64_t>(widest_, offsets[i * lanes + lanes - 1]);
  }
  const std::size_t max_steps = taps + widest_;
  slack_ = max_steps + lanes;
  if (patterns * max_steps * lanes <= max_grouped_floats) {
    group_stride_ = max_steps * lanes;
    grouped_.assign(patterns * group_stride_, 0.0f);
    group_steps_.resize(patterns);
    group_offsets_ = std::move(offsets);
    group_advance_.resize(patterns);
    for (std::uint64_t i = 0; i < patterns; ++i) {
      const std::uint64_t r = i * align_;
      group_advance_[i] = static_cast<std::int64_t>((down_ * (r + lanes)) / up_ - (down_ * r) / up_);
    }
    for (std::uint64_t i = 0; i < patterns; ++i) {
      const std::uint64_t r = i * align_;
      float* pattern = grouped_.data() + i * group_stride_;
      group_steps_[i] = static_cast<std::uint32_t>(taps + group_offsets_[i * lanes + lanes - 1]);
      for (std::size_t j = 0; j < lanes; ++j) {
        std::uint64_t phase = (down_ * (r + j)) % up_;
        const float* row = bank_.data() + phase * taps;
        std::size_t d = group_offsets_[i * lanes + j];
        for (std::size_t k = 0; k < taps; ++k) pattern[(d + k) * lanes + j] = row[k];
      }
    }
  } else {
    align_ = 1;
  }
  reset_history(0);
}

void Resampler::reset_history(std::int64_t end_index) {
  // Zeros stand for the input before `end_index`, so no window needs a bounds test.
  len_ = half_ + widest_;
  hist_first_ = end_index - static_cast<std::int64_t>(len_);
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
  // Keep only what the next group needs: from its first tap on.
  std::int64_t keep_from = static_cast<std::int64_t>((down_ * (produced_ - produced_ % align_)) / up_) -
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
  reset_history(static_cast<std::int64_t>(consumed_));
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
  const std::size_t lanes = lanes_;
  const std::uint64_t patterns = up_ / align_;
  const std::uint64_t pattern_step = (lanes / align_) % patterns;  // patterns advanced by one group
  const int batch = kernel_ == ResamplerKernel::Baseline ? 4 : max_batch;
  GroupJob jobs[max_batch];
  std::size_t first[max_batch];
  alignas(64) float res[max_batch * 16];
  // The first group may start before `produced_`; later ones follow by whole groups, their
  // input position and pattern carried along without dividing again.
  std::size_t skip = produced_ % align_;
  const std::uint64_t n0 = produced_ - skip;
  auto pos0 = static_cast<std::int64_t>((down_ * n0) / up_);
  std::uint64_t i = (n0 % up_) / align_;
  for (bool more = true; more;) {
    int count = 0;
    while (count < batch) {
      const std::uint32_t* offs = group_offsets_.data() + i * lanes;
      if (pos0 + offs[skip] >= limit) {
        more = false;
        break;
      }
      std::size_t avail = lanes;
      if (pos0 + offs[lanes - 1] >= limit) {
        avail = skip + 1;
        while (pos0 + offs[avail] < limit) ++avail;
      }
      first[count] = skip;
      jobs[count++] = {hist_.data() + (pos0 - half + 1 - hist_first_), grouped_.data() + i * group_stride_,
                       group_steps_[i], avail};
      // The kernels are not instrumented; debug builds check here that every read stays inside.
      assert(pos0 - half + 1 - hist_first_ >= 0);
      assert(static_cast<std::size_t>(pos0 - half + 1 - hist_first_) + group_steps_[i] <= hist_.size());
      skip = 0;
      pos0 += group_advance_[i];
      i += pattern_step;
      if (i >= patterns) i -= patterns;
      if (avail < lanes) {
        more = false;
        break;
      }
    }
    if (count == 0) break;
    if (patterns == 1) {
      switch (kernel_) {
#if defined(VORNU_HAVE_X86_KERNELS)
        case ResamplerKernel::Avx512: groups_avx512_shared(jobs, count, res); break;
        case ResamplerKernel::Avx: groups_avx_shared(jobs, count, res); break;
#endif
        default: groups_baseline_shared(jobs, count, res); break;
      }
    } else {
      switch (kernel_) {
#if defined(VORNU_HAVE_X86_KERNELS)
        case ResamplerKernel::Avx512: groups_avx512(jobs, count, res); break;
        case ResamplerKernel::Avx: groups_avx(jobs, count, res); break;
#endif
        default: groups_baseline(jobs, count, res); break;
      }
    }
    for (int g = 0; g < count; ++g) {
      out.insert(out.end(), res + g * lanes + first[g], res + g * lanes + jobs[g].avail);
      produced_ += jobs[g].avail - first[g];
    }
  }
}

}  // namespace vornu

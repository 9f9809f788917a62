// The resampler on 10 ms packets, down-mixed from stereo, against libsoxr at its HQ setting.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_support.hpp"
#include "core/recorder/resample.hpp"

#ifdef VORNU_HAVE_SOXR
#include <soxr.h>
#endif

namespace vornu::bench {
namespace {

// Reads 2 * frames interleaved floats and averages each pair, so full scale on both sides stays
// full scale. Both resampler benchmarks call it inside their timed loops, so its cost weighs on
// each alike.
void downmix(const float* in, std::size_t frames, float* out) {
  for (std::size_t i = 0; i < frames; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) / 2.0f;
}

// The optimised build must give the same bits as the plain kernel, or its speed means nothing.
bool kernels_agree(std::uint32_t rate, const std::vector<float>& interleaved) {
  std::vector<float> mono(interleaved.size() / 2), a, b;
  downmix(interleaved.data(), mono.size(), mono.data());
  Resampler best(rate), plain(rate, ResamplerKernel::Baseline);
  best.process(mono, a);
  plain.process(mono, b);
  // The flush brings the filter's tail into the comparison too.
  best.flush(a);
  plain.flush(b);
  // Sizes are compared first, so memcmp never reads past the shorter result. Comparing bytes is
  // stricter than ==: 0.0 and -0.0 count as different.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One iteration is one second of input in 100 packets.
void vornu_resample(benchmark::State& st, std::uint32_t rate, const std::string& key) {
  const auto input = synthetic_second(rate, 2);
  // 10 ms of frames: 480 at 48000 and 441 at 44100, both exact, so 100 packets cover the whole
  // second.
  const std::size_t frames = rate / 100;
  if (!kernels_agree(rate, input)) {
    st.SkipWithError("the vector kernel differs from the plain one");
    return;
  }
  // One resampler serves every iteration, so its setup stays out of the timing.
  Resampler r(rate);
  std::vector<float> mono(frames), out;
  out.reserve(4096);
  double seconds = 0, cpu0 = cpu_seconds(), wall0 = wall_seconds();
  for (auto _ : st) {
    for (int p = 0; p < 100; ++p) {
      // Two floats per frame: at 48 kHz packet 1 starts at float 960 and packet 99 ends at 96000.
      downmix(input.data() + p * frames * 2, frames, mono.data());
      r.process(mono, out);
      benchmark::DoNotOptimize(out.data());
      // Clearing keeps the capacity, so the reserved storage is reused from packet to packet.
      out.clear();
    }
    seconds += 1.0;
  }
  report(st, key, seconds, cpu_seconds() - cpu0, wall_seconds() - wall0);
}

void BM_Vornu_Resample_48k_StereoToMono(benchmark::State& st) { vornu_resample(st, 48000, "vornu48"); }
void BM_Vornu_Resample_44k1_StereoToMono(benchmark::State& st) { vornu_resample(st, 44100, "vornu441"); }
BENCHMARK(BM_Vornu_Resample_48k_StereoToMono);
BENCHMARK(BM_Vornu_Resample_44k1_StereoToMono);

#ifdef VORNU_HAVE_SOXR
void soxr_resample(benchmark::State& st, std::uint32_t rate, const std::string& key, const std::string& ours) {
  const auto input = synthetic_second(rate, 2);
  const std::size_t frames = rate / 100;
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  // One thread, so that soxr does not spread its work over several cores.
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(rate, 16000, 1, &err, &io, &q, &rt);
  if (err) {
    st.SkipWithError(err);
    return;
  }
  // At 48 kHz a packet of 480 frames makes 160 on average, which leaves room for several packets'
  // output released at once.
  std::vector<float> mono(frames), out(4096);
  double seconds = 0, cpu0 = cpu_seconds(), wall0 = wall_seconds();
  for (auto _ : st) {
    for (int p = 0; p < 100; ++p) {
      downmix(input.data() + p * frames * 2, frames, mono.data());
      size_t idone = 0, odone = 0;
      soxr_process(s, mono.data(), frames, &idone, out.data(), out.size(), &odone);
      benchmark::DoNotOptimize(out.data());
    }
    seconds += 1.0;
  }
  report(st, key, seconds, cpu_seconds() - cpu0, wall_seconds() - wall0);
  // The key in ours must match the one the vornu benchmark of the same rate reports under; those
  // are registered first and so run first by default.
  report_ratio(st, ours, key);
  soxr_delete(s);
}

void BM_SoxrHQ_Resample_48k_StereoToMono(benchmark::State& st) { soxr_resample(st, 48000, "soxr48", "vornu48"); }
void BM_SoxrHQ_Resample_44k1_StereoToMono(benchmark::State& st) { soxr_resample(st, 44100, "soxr441", "vornu441"); }
BENCHMARK(BM_SoxrHQ_Resample_48k_StereoToMono);
BENCHMARK(BM_SoxrHQ_Resample_44k1_StereoToMono);
#endif

}  // namespace
}  // namespace vornu::bench

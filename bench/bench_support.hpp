#pragma once
// Shared bits of the audio benchmarks: CPU and wall clocks, a synthetic 48 kHz-ish signal,
// and a board where each benchmark leaves its rate so the yardsticks can print our ratio.
#include <benchmark/benchmark.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace vornu::bench {

inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// The part of the CPU time spent in the kernel (file writes and flushes, for the writer path).
inline double system_cpu_seconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<double>(kernel.dwHighDateTime) * 4294967296.0 + kernel.dwLowDateTime) / 1e7;
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
#endif
}
// The calling thread's own CPU time.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
inline double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Looks at `done` every `step` until it holds or `limit` has passed; whether it held.
template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

inline std::map<std::string, double>& board() {
  static std::map<std::string, double> b;
  return b;
}

// One second of interleaved audio: speech-band tones and a little noise.
inline std::vector<float> synthetic_second(std::uint32_t rate, unsigned channels) {
  std::vector<float> v(static_cast<std::size_t>(rate) * channels);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < rate; ++i) {
    double t = static_cast<double>(i) / rate;
    for (unsigned c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      double noise = static_cast<double>(static_cast<std::int32_t>(seed) >> 8) / 8388608.0 * 0.02;
      v[i * channels + c] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 40 * c) * t) +
                                               0.15 * std::sin(2 * std::numbers::pi * 1830.0 * t * (1 + 0.1 * t)) + noise);
    }
  }
  return v;
}

// Sets the rate counters from measured input seconds and clocks, and records the CPU rate.
inline void report(benchmark::State& st, const std::string& key, double input_seconds, double cpu, double wall) {
  double rate = cpu > 0 ? input_seconds / cpu : 0;
  st.counters["input_s_per_cpu_s"] = rate;
  st.counters["input_s_per_wall_s"] = wall > 0 ? input_seconds / wall : 0;
  board()[key] = rate;
}

// On a yardstick: how many times faster ours is (above 1: ours is faster).
inline void report_ratio(benchmark::State& st, const std::string& ours, const std::string& theirs) {
  auto& b = board();
  if (b.count(ours) && b.count(theirs) && b[theirs] > 0) st.counters["vornu_x"] = b[ours] / b[theirs];
}

}  // namespace vornu::bench

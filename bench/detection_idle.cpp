// Meeting detection's cost while the program sits idle in the tray.
//
// BM_IdleHourSimulated: the whole program (its own set-up on the headless shell, the stand-in
// service in a child process, the stand-in audio system with a non-call application on the
// microphone) runs one simulated hour with detection on: the benchmark runs the hour's 1,800
// passes back to back in place of the tick, the program's clock moved 2 s after each, and wakes
// the upcoming meetings' refresh at each five-minute mark as its timer would (and waits for its
// reply), then the log upload's turn that ships the refresh's line (and waits for the queue to
// empty; the turn's own pause makes each cost the run 2 real seconds); the first such turn comes
// 30 s in, as the program's first one would, with the start-up's lines. Reports the CPU seconds
// of that hour (less the benchmark's own waits and samples, which run on the passes' thread and
// would otherwise be half of it), the peak and final resident memory, and the mean resident
// memory of the first and of the last 10 simulated minutes. The work on real timers (the sleep
// watch, the app-configuration refresh, the capture layer's threads) gets only the run's real
// seconds. The program sets up its heap as at its start.
//   VORNU_BENCH_IDLE_HOURS=<n>  n simulated hours (up to 24), with a table of the first and
//                               last 10 minutes of each: a warm-up that ends shows as a flat tail
//   VORNU_BENCH_IDLE_EVENTS_MS=<ms>  the service answers the change-event feed, holding each
//                               poll that long (real time); otherwise the feed is unknown (404)
//   VORNU_BENCH_IDLE_TRACE=<file>  a line per simulated minute of where the memory is (heap in
//                               use and held free, main heap, other anonymous and file pages),
//                               with malloc_info and smaps at the start and the end beside it
//   VORNU_BENCH_IDLE_IN_PROCESS=1  no fork, ending with _exit after the hours, so that a heap
//                               profiler (heaptrack) reports what the program holds then
//
// BM_IdleRealMinute: the same program for one real minute on the system's clock: every task on
// its real timers, 30 passes. Sixty times its CPU is the idle hour on real timers.
//
// BM_DetectionPass: one detection pass (its core steps and the reminders' turn) over 200
// upcoming meetings and a process table of 300 entries with five microphone holders.
//
// Each program run is a fresh process, forked for it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/app_main.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/services.hpp"
#include "app/shell/state.hpp"
#include "bench_program.hpp"
#include "bench_support.hpp"
#include "core/meeting_detect/detection_pass.hpp"
#include "core/meeting_detect/reminders.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/process_heap.hpp"
#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "service_child.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace vornu;
using namespace std::chrono_literals;

// Stands still until the benchmark moves it; both readings move together.
class SteppedClock final : public Clock {
 public:
  UtcTime utc_now() const override { return utc0_ + std::chrono::nanoseconds(offset_.load()); }
  MonoTime monotonic_now() const override { return mono0_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(offset_.load()); }

 private:
  UtcTime utc0_ = SystemClock().utc_now();
  MonoTime mono0_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

double resident_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = field;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return 0;
}

// Where the resident memory is: the heap's bytes in use and held free (all arenas), and the
// resident pages of the main heap, of other anonymous mappings (thread arenas, stacks) and of
// files.
struct MemSample {
  double rss_kb = 0, heap_kb = 0, anon_kb = 0, file_kb = 0;
  double in_use_kb = 0, free_kb = 0, mapped_kb = 0, arena_kb = 0;
  int threads = 0, mappings = 0;
};

MemSample mem_sample() {
  MemSample s;
  const auto mi = mallinfo2();
  s.in_use_kb = double(mi.uordblks) / 1024;
  s.free_kb = double(mi.fordblks) / 1024;
  s.mapped_kb = double(mi.hblkhd) / 1024;
  s.arena_kb = double(mi.arena) / 1024;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  enum { Heap, Anon, File } kind = Anon;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
        line.find(':') > 16) {
      ++s.mappings;
      const auto path_at = line.find_first_of("/[");
      const auto path = path_at == std::string::npos ? std::string() : line.substr(path_at);
      kind = path == "[heap]" ? Heap : (path.empty() || path[0] == '[') ? Anon : File;
    } else if (line.rfind("Rss:", 0) == 0) {
      const double kb = std::strtod(line.c_str() + 4, nullptr);
      s.rss_kb += kb;
      (kind == Heap ? s.heap_kb : kind == Anon ? s.anon_kb : s.file_kb) += kb;
    }
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++s.threads;
  return s;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// VORNU_BENCH_IDLE_HOURS runs more simulated hours, to tell the heap's warm-up from growth.
int idle_hours() {
  const char* v = std::getenv("VORNU_BENCH_IDLE_HOURS");
  return std::clamp(std::atoi(v ? v : "1"), 1, 24);
}

// Twenty meetings from two hours after the run's last simulated hour: none comes due during
// the run, so that every hour does the same work (a reminder or prompt would run code and
// keep state the idle hours before it did not).
std::string upcoming_later_today() {
  const auto now = std::chrono::floor<std::chrono::seconds>(SystemClock().utc_now());
  std::string out = "[";
  for (int i = 0; i < 20; ++i) {
    const auto start = now + std::chrono::hours(idle_hours()) + 2h + i * 45min;
    out += fmt::format(R"({}{{"id":"bb000000-0000-4000-8000-{:012}","title":"Meeting {}","startsAt":"{}","endsAt":"{}",)"
                       R"("joinUrl":"https://zoom.us/j/{}","provider":"zoom","counterpart":{{"company":"Acme","people":["Ann"]}}}})",
                       i ? "," : "", i, i, format_rfc3339(start), format_rfc3339(start + 30min), 1000000000 + i);
  }
  return out + "]";
}

struct World {
  testing::TestPki pki = testing::make_test_pki();
  std::optional<bench::ServiceChild> service;
  World() {
    service.emplace(pki, [](testing::ServiceModel& m) {
      m.set_upcoming(upcoming_later_today());
      // VORNU_BENCH_IDLE_EVENTS_MS=<ms>: the service's change-event feed, holding each poll for
      // that long (real time) with nothing changed; without it the feed is unknown (404).
      if (const char* hold = std::getenv("VORNU_BENCH_IDLE_EVENTS_MS"))
        m.set_change_events(std::chrono::milliseconds(std::atoi(hold)));
    });
  }
};

World& world() {
  static World w;
  return w;
}

struct Measured {
  double cpu_s = 0;
  double bench_cpu_s = 0;  // the benchmark's own waits and samples, not in cpu_s
  double sim_minutes = 0;
  double passes = 0;
  double refreshes = 0;
  double log_uploads = 0;
  double peak_mb = 0;
  double final_mb = 0;
  double first10_mb = 0;
  double last10_mb = 0;
  double hour1_last10_mb = 0;
  // Per simulated hour: the mean resident memory of its first and of its last 10 minutes.
  int hours = 0;
  double hour_first10_mb[24] = {};
  double hour_last10_mb[24] = {};
  // The same of the anonymous part (heap, stacks); the rest is pages of the program's and the
  // libraries' files, which the kernel can drop and read again.
  double hour_first10_anon_mb[24] = {};
  double hour_last10_anon_mb[24] = {};
  double wall_s = 0;
  int ok = 0;
};

// The program with a non-call application holding the microphone under a few parents, so
// that every pass walks the process table.
std::shared_ptr<platform::audio::sim::SimAudioSystem> idle_audio() {
  namespace pa = platform::audio;
  auto audio = std::make_shared<pa::sim::SimAudioSystem>(1.0);
  audio->set_own_pid(1000);
  audio->add_endpoint(pa::sim::stereo_device("mic-1", "mic-1", pa::DataFlow::Capture, pa::sim::Signal::noise(-30)), true);
  std::vector<pa::ProcessRow> rows;
  rows.push_back({u"vornu.exe", 1000, 4});
  for (std::uint32_t i = 0; i < 100; ++i) rows.push_back({u"C:\\Windows\\System32\\svchost.exe", 2000 + i, 4});
  rows.push_back({u"C:\\Program Files\\Recorder\\recorder.exe", 3000, 2000});
  rows.push_back({u"C:\\Program Files\\Recorder\\helper.exe", 3001, 3000});
  audio->set_processes(std::move(rows));
  audio->set_sessions("mic-1", {{3001}});
  return audio;
}

// Runs the program in this (freshly forked) process: `simulated` steps its clock after each
// pass; otherwise the system's clock and one real minute.
Measured run_idle(const std::string& base_url, const std::filesystem::path& ca_file, bool simulated) {
  Measured m;
  platform::tune_process_heap();  // as the program does at its start
  bench::BenchProgram parts(base_url, "vk_bench_detect", "vornu-detect-idle");
  if (parts.dir.empty()) return m;
  auto clock = std::make_shared<SteppedClock>();
  rt::Runtime runtime;
  auto inputs = parts.inputs(runtime, idle_audio(), ca_file);
  if (simulated) inputs.clock = clock;
  auto context = app::build_app_context_on_large_stack();
  if (!context) return m;

  // Counted passes; in the simulated hour each pass moves the clock on and the refresh is
  // woken where its timer would fire (a five-minute mark less its lead).
  std::atomic<bool> measuring{false};
  std::atomic<int> passes{0};
  int refreshes = 0;
  int log_uploads = 0;
  std::vector<double> rss_by_minute, anon_by_minute;
  std::mutex done_m;
  std::condition_variable done_cv;
  bool done = false;
  const int hours = idle_hours();
  const int hour_passes = 1800 * hours;
  rss_by_minute.reserve(std::size_t(hours) * 60 + 1);
  anon_by_minute.reserve(std::size_t(hours) * 60 + 1);
  auto original = app::detection_pass();
  // VORNU_BENCH_IDLE_TRACE=<file>: a line per simulated minute of where the memory is, and the
  // heap's own account (malloc_info) and the mappings (smaps) at the start and at the end
  // beside it.
  const char* trace_path = std::getenv("VORNU_BENCH_IDLE_TRACE");
  std::vector<MemSample> trace;
  if (trace_path) trace.reserve(std::size_t(hours) * 60 + 1);
  auto heap_report = [&](const char* suffix) {
    if (FILE* f = std::fopen((std::string(trace_path) + suffix + ".xml").c_str(), "w")) {
      malloc_info(0, f);
      std::fclose(f);
    }
    std::ifstream maps("/proc/self/smaps");
    std::ofstream(std::string(trace_path) + suffix + ".smaps") << maps.rdbuf();
  };
  double bench_cpu = 0;  // the benchmark's own share of the hour, under done_m
  auto sample = [&] {
    const double c0 = bench::thread_cpu_seconds();
    const double rss = resident_mb("VmRSS:");
    std::lock_guard lock(done_m);
    rss_by_minute.push_back(rss);
    anon_by_minute.push_back(resident_mb("RssAnon:"));
    if (trace_path) trace.push_back(mem_sample());
    bench_cpu += bench::thread_cpu_seconds() - c0;
  };
  app::detection_pass() = [&, original](shell::App a) {
    if (simulated && measuring.load()) return;  // the benchmark runs the hour's passes itself
    if (original) original(a);
    if (measuring.load() && ++passes % 30 == 0) sample();
  };
  // The simulated hour: each pass at its own instant, 2 s after the one before, back to back;
  // the refresh woken at each five-minute mark less its lead, as its timer would.
  const auto log_file = parts.dir / "local" / "com.kestranlabs.vornu" / "logs" / "app.log";
  // Reads on from where it stopped, so that the waits cost the same in the last hour as in the
  // first and the benchmark's own heap stays still.
  std::ifstream log_in;
  std::string log_tail;
  int refresh_lines_seen = 0;
  auto refresh_lines = [&] {
    if (!log_in.is_open()) log_in.open(log_file);
    log_in.clear();
    char buf[4096];
    while (log_in.read(buf, sizeof buf), log_in.gcount() > 0) {
      log_tail.append(buf, static_cast<std::size_t>(log_in.gcount()));
      for (auto nl = log_tail.find('\n'); nl != std::string::npos; nl = log_tail.find('\n')) {
        refresh_lines_seen += std::string_view(log_tail).substr(0, nl).find("upcoming meeting(s)") != std::string_view::npos;
        log_tail.erase(0, nl + 1);
      }
    }
    return refresh_lines_seen;
  };
  auto simulated_hour = [&](const shell::App& a) {
    auto d = a->try_state<state::Detection>();
    auto st = a->try_state<state::AppState>();
    auto log_queue = st ? st->log_queue : nullptr;
    // The program ships its log lines every 30 s; the real timer of that turn never comes in
    // the simulated hour, so its queue is woken where a turn has lines to ship and emptied as it
    // would be: 30 s in (the start-up's lines) and after each refresh.
    auto bench_wait = [&](auto&& done) {
      const double c0 = bench::thread_cpu_seconds();
      const bool ok = bench::poll_until(done, 10s, 2ms);
      std::lock_guard lock(done_m);
      bench_cpu += bench::thread_cpu_seconds() - c0;
      return ok;
    };
    auto log_turn = [&] {
      if (!log_queue) return;
      log_queue->wake().notify_one();
      if (bench_wait([&] { return log_queue->queued_count() == 0; })) ++log_uploads;
    };
    for (int n = 1; n <= hour_passes; ++n) {
      if (original) original(a);
      passes = n;
      if (n == 15) log_turn();
      if (n % 30 == 0) sample();
      if (n % 150 == 75 && d) {
        // Waits for its reply (its log line), so that the hour holds its 12 refreshes.
        const auto before = refresh_lines();
        d->refresh_requested.notify_one();
        if (bench_wait([&] { return refresh_lines() > before; })) ++refreshes;
        log_turn();
      }
      clock->advance(2s);
    }
    std::lock_guard lock(done_m);
    done = true;
  };

  auto application = shell::headless::build(app::make_builder([&](shell::App a) { return app::setup_app(a, inputs); }),
                                            std::move(*context), parts.options(runtime));
  if (!application) return m;
  shell::App handle = (*application)->handle();
  std::thread measure([&] {
    // Settled: signed in, the first refresh answered, the start-up task's round done.
    auto d = handle->try_state<state::Detection>();
    (void)bench::poll_until([&] { return d && d->meetings_loaded.load(); }, 30s, 20ms);
    std::this_thread::sleep_for(3s);
    (void)refresh_lines();  // the log's reader and its buffer are the benchmark's: made before the hour
    if (trace_path) heap_report(".start");
    const double cpu0 = process_cpu_seconds(), wall0 = bench::wall_seconds();
    measuring = true;
    if (simulated) {
      simulated_hour(handle);
    } else {
      std::unique_lock lock(done_m);
      done_cv.wait_for(lock, 60s, [&] { return done; });
    }
    measuring = false;
    std::lock_guard lock(done_m);
    m.bench_cpu_s = bench_cpu;
    m.cpu_s = process_cpu_seconds() - cpu0 - bench_cpu;
    m.wall_s = bench::wall_seconds() - wall0;
    m.passes = passes.load();
    m.refreshes = refreshes;
    m.log_uploads = log_uploads;
    m.sim_minutes = simulated ? std::chrono::duration<double>(clock->elapsed()).count() / 60 : m.wall_s / 60;
    m.peak_mb = resident_mb("VmHWM:");
    m.final_mb = resident_mb("VmRSS:");
    const auto n = rss_by_minute.size();
    if (n >= 60) {
      for (std::size_t i = 0; i < 10; ++i) {
        m.first10_mb += rss_by_minute[i] / 10;
        m.last10_mb += rss_by_minute[n - 10 + i] / 10;
        m.hour1_last10_mb += rss_by_minute[50 + i] / 10;
      }
    } else if (n > 0) {
      m.first10_mb = rss_by_minute.front();
      m.last10_mb = rss_by_minute.back();
    }
    m.hours = std::min<int>(24, int(n / 60));
    for (int h = 0; h < m.hours; ++h)
      for (std::size_t i = 0; i < 10; ++i) {
        m.hour_first10_mb[h] += rss_by_minute[std::size_t(h) * 60 + i] / 10;
        m.hour_last10_mb[h] += rss_by_minute[std::size_t(h) * 60 + 50 + i] / 10;
        m.hour_first10_anon_mb[h] += anon_by_minute[std::size_t(h) * 60 + i] / 10;
        m.hour_last10_anon_mb[h] += anon_by_minute[std::size_t(h) * 60 + 50 + i] / 10;
      }
    if (trace_path) {
      heap_report(".end");
      if (FILE* f = std::fopen(trace_path, "w")) {
        std::fprintf(f, "minute rss_kb heap_kb anon_kb file_kb in_use_kb free_kb mmapped_kb arena_kb threads mappings\n");
        for (std::size_t i = 0; i < trace.size(); ++i) {
          const auto& t = trace[i];
          std::fprintf(f, "%zu %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f %d %d\n", i + 1, t.rss_kb, t.heap_kb, t.anon_kb,
                       t.file_kb, t.in_use_kb, t.free_kb, t.mapped_kb, t.arena_kb, t.threads, t.mappings);
        }
        std::fclose(f);
      }
    }
    m.ok = d && d->meetings_loaded.load() && (simulated ? done : m.passes >= 20);
    if (std::getenv("VORNU_BENCH_IDLE_IN_PROCESS")) {
      // Ends here, so that what the program holds at the end of its hours is what a heap
      // profiler reports as not freed.
      std::printf("in process: cpu_s=%.3f first10_MB=%.2f last10_MB=%.2f final_MB=%.2f\n", m.cpu_s, m.first10_mb,
                  m.last10_mb, m.final_mb);
      std::fflush(nullptr);
      _exit(m.ok ? 0 : 1);
    }
    handle->exit(0);
  });
  (*application)->run([](shell::App a, const shell::RunEvent& e) { lifecycle::on_run_event(a, e); });
  measure.join();
  app::detection_pass() = original;
  handle.reset();
  application->reset();
  runtime.shutdown();
  return m;
}

void run_forked(benchmark::State& st, bool simulated) {
  auto& w = world();
  if (!w.service->error.empty()) {
    st.SkipWithError(w.service->error.c_str());
    return;
  }
  Measured m;
  // VORNU_BENCH_IDLE_IN_PROCESS=1: no fork, so that a heap profiler sees the program's run.
  if (std::getenv("VORNU_BENCH_IDLE_IN_PROCESS")) {
    (void)run_idle(w.service->base_url, w.pki.ca_file, simulated);
    st.SkipWithError("the program did not settle");
    return;
  }
  for (auto _ : st) {
    int fds[2];
    if (pipe(fds) != 0) {
      st.SkipWithError("pipe failed");
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Measured got = run_idle(w.service->base_url, w.pki.ca_file, simulated);
      (void)!write(fds[1], &got, sizeof got);
      _exit(0);
    }
    close(fds[1]);
    bool got = read(fds[0], &m, sizeof m) == ssize_t(sizeof m);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (!got || !m.ok) {
      st.SkipWithError("the program did not settle or its hour did not end");
      return;
    }
    st.SetIterationTime(m.wall_s);
  }
  st.counters["cpu_s"] = m.cpu_s;
  st.counters["bench_cpu_s"] = m.bench_cpu_s;
  st.counters["simulated_min"] = m.sim_minutes;
  st.counters["passes"] = m.passes;
  st.counters["refreshes"] = m.refreshes;
  st.counters["log_uploads"] = m.log_uploads;
  st.counters["peak_rss_MB"] = m.peak_mb;
  st.counters["final_rss_MB"] = m.final_mb;
  st.counters["rss_first10_MB"] = m.first10_mb;
  st.counters["rss_last10_MB"] = m.last10_mb;
  st.counters["rss_hour1_last10_MB"] = m.hour1_last10_mb;
  st.counters["wall_s"] = m.wall_s;
  if (simulated && m.hours > 0) {
    // The last hour's growth is what tells a warm-up that has ended from memory that grows.
    const int last = m.hours - 1;
    st.counters["last_hour_growth_KB"] = (m.hour_last10_mb[last] - m.hour_first10_mb[last]) * 1024;
    std::printf("simulated  resident MB (mean)              first to last    of it      last 10 min against\n"
                "hour       first 10 min  last 10 min    10 min, KB   anonymous, KB   the hour before, KB\n");
    for (int h = 0; h < m.hours; ++h)
      std::printf("%4d       %12.2f  %11.2f  %+12.0f  %+14.0f  %+20.0f\n", h + 1, m.hour_first10_mb[h],
                  m.hour_last10_mb[h], (m.hour_last10_mb[h] - m.hour_first10_mb[h]) * 1024,
                  (m.hour_last10_anon_mb[h] - m.hour_first10_anon_mb[h]) * 1024,
                  h ? (m.hour_last10_mb[h] - m.hour_last10_mb[h - 1]) * 1024 : 0.0);
  }
}

void BM_IdleHourSimulated(benchmark::State& st) { run_forked(st, true); }
void BM_IdleRealMinute(benchmark::State& st) { run_forked(st, false); }

// ---- One pass, in this process.

class FixedClock final : public Clock {
 public:
  UtcTime utc = std::chrono::floor<std::chrono::seconds>(SystemClock().utc_now());
  MonoTime mono = std::chrono::steady_clock::now();
  UtcTime utc_now() const override { return utc; }
  MonoTime monotonic_now() const override { return mono; }
};

class ScriptedWatcher final : public MicSessionsWatcher {
 public:
  HolderSnapshot mic;
  HolderSnapshot capture_holders() override { return mic; }
  void set_mic_watch(bool) override {}
  HolderSnapshot playback_holders() override { return {}; }
  void set_playback_watch(bool) override {}
};

UtcTime one_day_on(UtcTime t) { return t + 24h; }

void BM_DetectionPass(benchmark::State& st) {
  auto clock = std::make_shared<FixedClock>();
  Detection d;
  auto s = detection_state_new(clock, nullptr);
  for (int i = 0; i < 200; ++i) {
    api::UpcomingMeeting m;
    m.id = fmt::format("cc000000-0000-4000-8000-{:012}", i);
    m.title = fmt::format("Meeting {}", i);
    m.startsAt = api::WireTime{clock->utc - 1h + i * 7min, 0};
    m.endsAt = api::WireTime{m.startsAt.instant + 30min, 0};
    m.joinUrl = "https://zoom.us/j/123456789";
    m.provider = i % 3 ? "zoom" : "teams";
    m.company = "Acme";
    m.people = {"Ann", "Bo"};
    s.upcoming.push_back(m);
  }
  auto meetings = s.upcoming;
  d.set_state(std::move(s));
  d.set_reminders(reminders_load(clock, nullptr));
  d.set_reminder_meetings(meetings);
  d.meetings_loaded = true;
  d.own_pid = 1000;
  auto watcher = std::make_shared<ScriptedWatcher>();
  std::vector<ProcessEntry> table;
  table.push_back({"vornu.exe", 1000, 4});
  for (std::uint32_t i = 0; i < 290; ++i) table.push_back({"C:\\Windows\\System32\\svchost.exe", 2000 + i, 4});
  // Five holders: a Zoom call, a browser's renderer, and three helpers a few levels deep.
  table.push_back({"C:\\Program Files\\Zoom\\bin\\Zoom.exe", 3000, 4});
  table.push_back({"chrome.exe", 3100, 4});
  table.push_back({"chrome.exe", 3101, 3100});
  for (std::uint32_t i = 0; i < 6; ++i) table.push_back({"helper.exe", 3200 + i, i ? 3200 + i - 1 : 2000});
  watcher->mic = {{3000, 3101, 3205, 3204, 3203}, table};
  d.mic_sessions = watcher;

  PassInputs in;
  in.gates.signed_in = true;
  in.gates.consent_ok = true;
  in.gates.notify_before_meetings = true;
  in.gates.notify_on_calls = true;
  in.gates.remind_before_meetings = true;
  in.gates.auto_finish_recording = true;
  in.gates.call_apps = 127;
  const auto shown = [] { return std::optional<std::string>(); };
  // The first passes open the call's prompt; the benchmark measures the passes after.
  for (int i = 0; i < 5; ++i) {
    clock->mono += 2s;
    (void)detection_pass_steps(d, in, one_day_on);
    (void)reminder_step(d, in.gates, shown);
  }
  for (auto _ : st) {
    auto out = detection_pass_steps(d, in, one_day_on);
    auto decisions = reminder_step(d, in.gates, shown);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(decisions);
  }
}

BENCHMARK(BM_IdleHourSimulated)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleRealMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DetectionPass)->Unit(benchmark::kMicrosecond);

// The service child is forked before Google Benchmark starts any thread.
[[maybe_unused]] const bool made_early = (world(), true);

}  // namespace

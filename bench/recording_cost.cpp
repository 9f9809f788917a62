// What a recording costs: CPU seconds and peak resident memory per hour of two-track 48 kHz
// stereo input, through the capture loops, writers, chunk files and uploads over loopback HTTPS
// to the stand-in service, then the finish and the status polls to "done". The simulated audio
// system runs fast and the result is scaled to an hour. The service runs in a child process.
// Every thread of this process counts, save what the simulated audio system spends inside its
// event waits (timed where they run, on the capture threads) and on the packet calls of a drain
// (timed per packet apart, see simulator_calls, and taken off for each packet read).
//
// A first run measures memory: 10 minutes of input at 20 times real time. The second measures CPU:
//   VORNU_BENCH_MINUTES  minutes of input (default 60)
//   VORNU_BENCH_SPEED    how many times faster than real time the audio runs (default 100)
//   VORNU_BENCH_KEEP_ALIVE=0  a fresh connection per request, for comparison
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "capture/windows/audio_platform.hpp"
#include "capture/windows/open.hpp"
#include "core/api/client.hpp"
#include "core/base/log.hpp"
#include "core/net/transport.hpp"
#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "core/recorder/sinks.hpp"
#include "core/recorder/stop.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/thread.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/audio/sim/sim_clock.hpp"
#include "support/fixed_prefs.hpp"
#include "platform/folder_links.hpp"
#include "platform/process_heap.hpp"
#include "service_child.hpp"
#include "support/test_pki.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace pa = vornu::platform::audio;
namespace sim = vornu::platform::audio::sim;
using namespace vornu;
using namespace std::chrono_literals;

double env_number(const char* name, double fallback, double lo, double hi) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  double d = std::strtod(v, nullptr);
  return d >= lo && d <= hi ? d : fallback;
}

const double cpu_minutes = env_number("VORNU_BENCH_MINUTES", 60, 1, 600);
const double cpu_speed = env_number("VORNU_BENCH_SPEED", 100, 1, 1000);

using sim::SimClock;

// Keeps the capture layer's stream summaries (packets, discontinuities) and every warning.
class KeptLines final : public log::Logger {
 public:
  bool log_enabled(log::Level level, std::string_view) const override { return level <= log::Level::Info; }
  void log_write(const log::Record& r) override {
    if (r.level > log::Level::Warn && r.message.find("discontinuities=") == std::string_view::npos) return;
    std::lock_guard lk(m_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                     std::string(r.message));
  }
  void log_flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// Two devices with a few seconds of looped material each (a looped signal costs the simulator
// little to hand out, unlike a computed one).
std::shared_ptr<sim::SimAudioSystem> make_audio(double speed) {
  auto sys = std::make_shared<sim::SimAudioSystem>(speed);
  sys->set_own_pid(1000);
  sys->set_process_loopback(false);
  auto second = bench::synthetic_second(48000, 2);
  std::vector<float> mic, out;
  for (int s = 0; s < 3; ++s)
    for (std::size_t i = 0; i < second.size(); ++i) {
      float fade = 1.0f - 0.3f * float(s);
      mic.push_back(second[i] * fade);
      out.push_back(second[second.size() - 1 - i] * 0.5f * fade);
    }
  auto m = sim::stereo_device("mic-1", "Microphone", pa::DataFlow::Capture, sim::Signal::looped(std::move(mic), 2));
  auto o = sim::stereo_device("out-1", "Headphones", pa::DataFlow::Render, sim::Signal::looped(std::move(out), 2));
  sys->add_endpoint(std::move(m), true);
  sys->add_endpoint(std::move(o), true);
  return sys;
}

double process_cpu() { return bench::cpu_seconds(); }

// Peak and current resident set of this process, in MB.
std::pair<double, double> resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  double hwm = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("VmRSS:", 0) == 0) rss = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return {hwm, rss};
}

// CPU time and wake-ups per thread, sampled while they live (threads that end take their
// counts with them), summed by thread name at the end.
class ThreadSampler {
 public:
  static constexpr std::string_view sampler_name = "bench-sampler";
  struct Counts {
    double cpu_s = 0;
    std::uint64_t switches = 0;
  };
  void start() {
    thread_ = std::thread([this] {
      // Named apart from the main thread, which it would otherwise share a row with.
      rt::set_thread_name(std::string(sampler_name));
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(100ms);
      }
      sample();
      own_cpu_s = bench::thread_cpu_seconds();
    });
  }
  double own_cpu_s = 0;  // the sampler's own reading of /proc, to take off the process total
  // Per name, what the threads spent from start() to now.
  std::map<std::string, Counts> stop() {
    stop_ = true;
    thread_.join();
    std::map<std::string, Counts> by_name;
    for (auto& [tid, t] : seen_) {
      auto& c = by_name[t.name];
      c.cpu_s += (t.last.cpu_s - t.first.cpu_s);
      c.switches += t.last.switches - t.first.switches;
    }
    return by_name;
  }

 private:
  struct Seen {
    std::string name;
    Counts first, last;
  };
  void sample() {
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator("/proc/self/task", ec)) {
      long tid = std::strtol(e.path().filename().c_str(), nullptr, 10);
      std::ifstream sched(e.path() / "schedstat"), status(e.path() / "status"), comm(e.path() / "comm");
      Counts c;
      double ns = 0;
      if (!(sched >> ns)) continue;
      c.cpu_s = ns / 1e9;
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.switches = std::strtoull(line.c_str() + 24, nullptr, 10);
      std::string name;
      std::getline(comm, name);
      auto [it, fresh] = seen_.try_emplace(tid);
      // A new thread names itself a moment after it starts: the latest name counts.
      it->second.name = name;
      if (fresh) {
        // A thread born after the start counts from zero.
        it->second.first = started_ ? Counts{} : c;
      }
      it->second.last = c;
    }
    started_ = true;
  }
  std::atomic<bool> stop_{false};
  bool started_ = false;
  std::map<long, Seen> seen_;
  std::thread thread_;
};

// The CA, the data folder and the service child, made before any thread exists.
struct World {
  testing::TestPki pki = testing::make_test_pki();
  stdfs::path root;
  std::optional<bench::ServiceChild> service;
  std::string error;

  World() {
    std::string tmpl = (stdfs::temp_directory_path() / "vornu-reccost-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = "mkdtemp failed";
      return;
    }
    root = tmpl;
    stdfs::create_directories(root / "recordings");
    service.emplace(pki, [](testing::ServiceModel& model) { model.set_processing_polls(1); });
    if (!service->error.empty()) error = service->error;
  }
  ~World() {
    service.reset();
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<SessionSummary> summary_of(Recorder& r, const std::string& id) {
  auto st = recorder_status(r);
  if (st.current && st.current->id == id) return st.current;
  for (auto& e : st.sessions)
    if (e.id == id) return e;
  return std::nullopt;
}

// The two packet sinks alone, on this thread: `packets` 10 ms packets of 48 kHz stereo each, in
// pooled buffers as the capture loop hands them over, into writer channels that two more threads
// drain (their share is the writers'). A dry pass that fills and drops the same buffers is taken
// off. CPU seconds of this thread.
double packet_sinks_cpu(Recorder& recorder, std::uint64_t packets) {
  const auto second = bench::synthetic_second(48000, 2);
  auto pool = SamplePool::create();
  auto [mic_tx, mic_rx] = WriterChannel::make();
  auto [out_tx, out_rx] = WriterChannel::make();
  auto drain = [](WriterReceiver rx) {
    while (rx.receive()) {
    }
  };
  std::thread mic_drain(drain, std::move(mic_rx)), out_drain(drain, std::move(out_rx));
  auto sinks = std::array{make_track_packet_sink(Track::Ours, mic_tx, recorder, "bench"),
                          make_track_packet_sink(Track::Theirs, out_tx, recorder, "bench")};
  { WriterSender gone = std::move(mic_tx), also = std::move(out_tx); }
  const MonoTime start = MonoTime{} + 10s;
  // As the capture loop does: into the place the sink lends, else a pooled buffer.
  auto packet = [&](PacketSink& sink, std::uint64_t k) {
    AudioPacket p;
    if (auto place = sink.lend(960)) {
      p.samples = std::move(*place);
    } else {
      p.samples = pool->take(960);
    }
    std::memcpy(p.samples.data(), second.data() + (k % 100) * 960, 960 * sizeof(float));
    p.sample_rate = 48000;
    p.channels = 2;
    p.captured_at = start + std::chrono::milliseconds(10 * k);
    return p;
  };
  auto plain = make_packet_sink([](AudioPacket, MonoTime) {});
  const double dry0 = bench::thread_cpu_seconds();
  for (std::uint64_t k = 0; k < packets; ++k) benchmark::DoNotOptimize(packet(*plain, k).samples.data());
  const double dry = bench::thread_cpu_seconds() - dry0;
  const double t0 = bench::thread_cpu_seconds();
  for (std::uint64_t k = 0; k < packets; ++k)
    for (auto& sink : sinks) {
      const MonoTime read_at = start + std::chrono::milliseconds(10 * k + 10);
      sink->on_packet(packet(*sink, k), read_at);
      sink->idle(read_at);
    }
  for (auto& sink : sinks) sink->flush();
  const double used = bench::thread_cpu_seconds() - t0 - 2 * dry;
  sinks = {};
  mic_drain.join();
  out_drain.join();
  return used;
}

// The CPU time one reading of the thread's CPU clock costs (a system call): the least of a few
// batches, as interference only adds, and a low value leaves more in the product's figure.
double thread_clock_cost() {
  constexpr int n = 4000;
  double least = 1;
  for (int batch = 0; batch < 5; ++batch) {
    const double t0 = bench::thread_cpu_seconds();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(bench::thread_cpu_seconds());
    least = std::min(least, (bench::thread_cpu_seconds() - t0) / (n + 1));
  }
  return least;
}

struct SimCalls {
  double per_packet_s = 0;
  std::uint64_t packets = 0;
};

// What the simulated audio system spends per packet on the calls a drain makes: each stream read
// on its own (no other stream contends for the system's lock), in drains of about 50 packets
// (their caches warm), so that this errs low and the figure it is taken off errs high. Only the
// drains are timed, not the sleeps between them.
SimCalls simulator_calls(double speed) {
  auto sys = make_audio(speed);
  SimCalls out;
  double cpu = 0;
  for (auto kind : {capture::SourceKind::Microphone, capture::SourceKind::EndpointLoopback}) {
    std::thread t([&] {
      (void)sys->thread_initialize();
      auto opened = capture::open_stream(*sys, kind, std::nullopt, std::nullopt);
      if (!opened) return;
      auto& s = *opened;
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(500ms / speed);
      std::uint64_t n = 0;
      for (int drains = 0; drains < 400; ++drains) {
        std::this_thread::sleep_for(wait);
        const double t0 = bench::thread_cpu_seconds();
        for (;;) {
          auto size = s.capture->next_packet_size();
          if (!size || *size == 0) break;
          auto v = s.capture->get_buffer();
          if (!v) break;
          benchmark::DoNotOptimize(v->data);
          (void)s.capture->release_buffer(v->frames);
          ++n;
        }
        cpu += bench::thread_cpu_seconds() - t0;
      }
      capture::close_stream(s);
      sys->thread_uninitialize();
      out.packets += n;
    });
    t.join();
  }
  out.per_packet_s = out.packets ? cpu / double(out.packets) : 0;
  return out;
}

// Run 0 measures CPU at a high pace. Run 1 measures memory at a gentler one: the writer looks
// for packets up to a fifth of a second of real time apart, so at a hundred times real time
// seconds of audio would wait in its queue (up to a batch that wakes it) and swell the resident set.
void BM_RecordingHour(benchmark::State& st) {
  platform::tune_process_heap();  // as the program does at its start
  const bool memory_run = st.range(0) == 1;
  const double minutes = memory_run ? 10 : cpu_minutes;
  const double speed = memory_run ? 20 : cpu_speed;
  auto& w = world();
  if (!w.error.empty()) {
    st.SkipWithError(w.error.c_str());
    return;
  }
  auto lines = std::make_shared<KeptLines>();
  log::install(lines, log::Level::Info);
  const auto input = std::chrono::duration<double>(minutes * 60.0);
  for (auto _ : st) {
    // The peak starts from here (what earlier runs in this process reached does not count).
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t lines_before = lines->lines().size();  // earlier runs' streams are theirs
    const auto rss_before = resident_mb();
    double cpu = 0, wall = 0;
    SessionSummary end{};
    ThreadSampler sampler;
    std::map<std::string, ThreadSampler::Counts> threads;
    std::size_t max_queue = 0;
    double sinks_cpu = 0;
    sim::SimAudioSystem::WaitCost waits;
    {
      rt::Runtime runtime;
      net::TransportOptions o;
      o.proxy = net::ProxyEnv{};
      o.extra_ca_file = w.pki.ca_file.string();
      if (const char* keep = std::getenv("VORNU_BENCH_KEEP_ALIVE"); keep && std::string_view(keep) == "0")
        o.idle_per_origin = 0;
      auto transport = net::make_beast_transport(runtime, std::move(o));
      if (!transport) {
        st.SkipWithError(transport.error().c_str());
        return;
      }
      auto sys = make_audio(speed);
      auto creds = std::make_shared<api::CredentialSource>(nullptr, std::optional<std::string>("vk_bench"));
      RecorderServices s;
      s.runtime = &runtime;
      s.api = std::make_shared<api::ApiClient>(api::default_client_config(w.service->base_url, "Windows 11", "BENCH"),
                                               *transport, creds);
      s.store = std::make_shared<SessionStore>(w.root / "recordings", platform::local_folder_links());
      s.platform = capture::make_audio_platform(sys);
      s.prefs = std::make_shared<testing::FixedRecorderPrefs>(true);
      s.clock = std::make_shared<SimClock>(sys);
      RecorderConfig config;
      // The status polls after the finish come quicker than the service's 5 s so the run ends
      // soon after the last upload; they are idle waits either way.
      config.uploader.status_poll = 200ms;
      auto recorder = Recorder::create(std::move(s), std::move(config));

      sampler.start();
      if (!memory_run) sys->time_event_waits();
      const double cpu0 = process_cpu(), wall0 = bench::wall_seconds();
      auto started = runtime.block_on(start_session(recorder, std::nullopt, StartTrigger::Manual, false));
      if (started.kind != StartOutcome::Kind::Started) {
        st.SkipWithError("the recording did not start");
        return;
      }
      const auto began = sys->now();
      // While it records: the resident set over time and the deepest writer queue seen (a
      // writer that falls behind holds pooled packets, which the fast clock exaggerates).
      std::vector<double> rss_series;
      auto next_mark = began;
      while (sys->now() - began < input) {
        {
          auto lk = recorder->lock_state();
          if (auto& live = recorder->state(lk).live)
            for (auto& wr : live->writers) max_queue = std::max(max_queue, wr.input.queued());
        }
        if (sys->now() >= next_mark) {
          rss_series.push_back(resident_mb().second);
          next_mark += std::chrono::duration_cast<std::chrono::nanoseconds>(input / 6);
        }
        std::this_thread::sleep_for(20ms);
      }
      std::string series;
      for (double r : rss_series) series += fmt::format(" {:.1f}", r);
      std::fprintf(stderr, "  resident MB every %.0f min of input:%s\n", minutes / 6, series.c_str());
      runtime.block_on(stop_current_session(recorder, StopTrigger::Manual));
      const bool done = wait_until(
          [&] {
            auto e = summary_of(*recorder, started.session_id);
            return e && !e->state.busy();
          },
          300s);
      cpu = process_cpu() - cpu0;
      wall = bench::wall_seconds() - wall0;
      waits = sys->event_wait_cost();
      threads = sampler.stop();
      cpu -= sampler.own_cpu_s;
      if (auto e = summary_of(*recorder, started.session_id)) end = *e;
      if (!done || end.state.kind != SessionState::Kind::Done) {
        st.SkipWithError("the session did not reach done");
        return;
      }
      // The hour's packets, 10 ms each, through the sinks again where they can be timed apart.
      if (!memory_run) sinks_cpu = packet_sinks_cpu(*recorder, std::uint64_t(minutes * 60 * 100));
      recorder.reset();
      runtime.shutdown();
    }
    const auto rss_after = resident_mb();

    // The simulator's own work per packet (its next-size, get and release calls), timed apart on
    // a reader that drains each stream in batches, as the capture loop's calls would cost it,
    // then taken off for every packet the recording read. These calls and the event waits come
    // off; the clock and everything else the capture threads spent stay in the figure.
    std::uint64_t read = 0;
    const auto kept = lines->lines();
    for (auto l = kept.begin() + std::ptrdiff_t(std::min(kept.size(), lines_before)); l != kept.end(); ++l)
      if (auto at = l->find(" packets="); at != std::string::npos) read += std::strtoull(l->c_str() + at + 9, nullptr, 10);
    const auto sim_calls = memory_run ? SimCalls{} : simulator_calls(speed);
    // The event waits were timed where they ran; of the two clock readings each took, the part
    // that fell outside its wait (one reading's cost) is the timing's, not the product's.
    const double clock_read = thread_clock_cost();
    const double waits_cpu = double(waits.cpu.count()) / 1e9 + clock_read * double(waits.waits);
    const double sim_cpu = sim_calls.per_packet_s * double(read) + waits_cpu;
    const double per_hour = 60.0 / minutes;
    st.SetIterationTime(wall);
    st.counters["input_min"] = minutes;
    st.counters["speed_x"] = speed;
    st.counters["chunks"] = double(end.chunks);
    st.counters["uploaded"] = double(end.uploaded);
    st.counters["cpu_s_per_h_gross"] = cpu * per_hour;
    st.counters["peak_rss_MB"] = rss_after.first;
    st.counters["rss_before_MB"] = rss_before.second;
    if (memory_run) {
      st.counters["goal_rss_MB"] = 48;
    } else {
      st.counters["sim_cpu_s_per_h"] = sim_cpu * per_hour;
      st.counters["cpu_s_per_h"] = (cpu - sim_cpu) * per_hour;
      st.counters["goal_cpu_s_per_h"] = 5;
      st.counters["sim_ns_per_packet"] = sim_calls.per_packet_s * 1e9;
      st.counters["packets_read"] = double(read);
      st.counters["waits_cpu_s_per_h"] = waits_cpu * per_hour;
    }
    double lost = 0;
    for (auto l = kept.begin() + std::ptrdiff_t(std::min(kept.size(), lines_before)); l != kept.end(); ++l)
      if (auto at = l->find("discontinuities="); at != std::string::npos) lost += std::strtod(l->c_str() + at + 16, nullptr);
    st.counters["discontinuities"] = lost;
    st.counters["max_writer_queue"] = double(max_queue);

    // Where the time went, per thread name (the capture threads include the simulator's share).
    std::fprintf(stderr, "  per hour of input, by thread (capture threads include the simulated audio system):\n");
    double capture_cpu = 0, others_cpu = 0;
    for (auto& [name, c] : threads) {
      // The sampler's reading of /proc is the benchmark's, and is taken off the total too.
      if (name != ThreadSampler::sampler_name) (name.rfind("vornu-capture", 0) == 0 ? capture_cpu : others_cpu) += c.cpu_s;
      if (c.cpu_s > 0.0005 * minutes)
        std::fprintf(stderr, "    %-18s %7.2f CPU s  %9.0f wake-ups\n", name.c_str(), c.cpu_s * per_hour,
                     double(c.switches) * per_hour);
    }
    std::fprintf(stderr, "    %-18s %7.2f CPU s\n", "(all but capture)", others_cpu * per_hour);
    if (!memory_run) {
      std::fprintf(stderr, "    %-18s %7.2f CPU s  %9.0f packets at %.0f ns (%.0f packets timed)\n",
                   "(simulator calls)", sim_calls.per_packet_s * double(read) * per_hour, double(read) * per_hour,
                   sim_calls.per_packet_s * 1e9, double(sim_calls.packets));
      std::fprintf(stderr, "    %-18s %7.2f CPU s  %9.0f waits (clock reading %.0f ns)\n", "(event waits)",
                   waits_cpu * per_hour, double(waits.waits) * per_hour, clock_read * 1e9);
      // What the capture threads spend besides the simulator: the capture loops and the sinks.
      std::fprintf(stderr, "    %-18s %7.2f CPU s\n", "(capture less sim)", (capture_cpu - sim_cpu) * per_hour);
      std::fprintf(stderr, "    %-18s %7.2f CPU s  (both tracks, timed apart)\n", "(packet sinks)", sinks_cpu * per_hour);
      st.counters["sinks_cpu_s_per_h"] = sinks_cpu * per_hour;
      st.counters["others_cpu_s_per_h"] = others_cpu * per_hour;
    }
  }
  for (auto& l : lines->lines()) std::fprintf(stderr, "  %s\n", l.c_str());
  log::uninstall();
}

BENCHMARK(BM_RecordingHour)->ArgName("memory")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The service child is forked before Google Benchmark starts any thread.
[[maybe_unused]] const bool made_early = (world(), true);

}  // namespace

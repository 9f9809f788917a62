// The program's start-up through its own set-up on the headless shell, with temporary data
// folders and the stand-in service (in a child process): the time to "main window created", to
// the main window's page answered by the asset server (asked over loopback HTTP the moment the
// window exists, as a webview would), to the first page the start-up routes the window to, and
// the resident memory once started. Each run is a fresh process, forked for it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_main.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/state.hpp"
#include "bench_program.hpp"
#include "bench_support.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "service_child.hpp"
#include "support/test_pki.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornu;
using namespace std::chrono_literals;

// What one start-up measured, in milliseconds from the start of the build, and MB.
struct Measured {
  double window_ms = -1;
  double page_ms = -1;
  double routed_ms = -1;
  double setup_ms = -1;
  double rss_mb = 0;
  double hwm_mb = 0;
  double cpu_ms = 0;
  int ok = 0;
};

struct World {
  testing::TestPki pki = testing::make_test_pki();
  std::optional<bench::ServiceChild> service;
  World() {
    service.emplace(pki, [](testing::ServiceModel&) {});
  }
};

World& world() {
  static World w;
  return w;
}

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

// One GET on 127.0.0.1:port; true when a 200 with a body came back.
bool http_get_ok(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) == ssize_t(req.size())) {
      std::string got;
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
      auto end = got.find("\r\n\r\n");
      ok = got.rfind("HTTP/1.1 200", 0) == 0 && end != std::string::npos && got.size() > end + 4;
    }
  }
  ::close(fd);
  return ok;
}

// The start-up in this (freshly forked) process.
Measured start_once(const std::string& base_url, const stdfs::path& ca_file) {
  Measured m;
  bench::BenchProgram parts(base_url, "vk_bench_startup", "vornu-startup");
  if (parts.dir.empty()) return m;
  auto audio = std::make_shared<platform::audio::sim::SimAudioSystem>(1.0);

  const double t0 = bench::wall_seconds(), cpu0 = bench::cpu_seconds();
  auto since = [t0] { return (bench::wall_seconds() - t0) * 1000.0; };
  rt::Runtime runtime;
  auto inputs = parts.inputs(runtime, audio, ca_file);
  auto context = app::build_app_context_on_large_stack();
  if (!context) return m;
  auto options = parts.options(runtime);

  // Watches for the main window from the moment set-up begins, then asks for its page.
  std::atomic<bool> stop{false};
  std::thread watcher;
  auto builder = app::make_builder([&](shell::App a) {
    auto control = shell::headless::control_of(a);
    auto port = control ? control->serve_assets_http(0) : shell::Result<std::uint16_t>(std::unexpected(std::string("no control")));
    watcher = std::thread([&, a, port] {
      while (!stop.load() && !a->window("main")) std::this_thread::sleep_for(50us);
      if (stop.load()) return;
      m.window_ms = since();
      if (port && http_get_ok(*port, "/index.html")) m.page_ms = since();
    });
    auto r = app::setup_app(a, inputs);
    m.setup_ms = since();
    return r;
  });
  auto application = shell::headless::build(std::move(builder), std::move(*context), std::move(options));
  if (!application) {
    stop = true;
    if (watcher.joinable()) watcher.join();
    return m;
  }
  shell::App handle = (*application)->handle();
  auto control = shell::headless::control_of(**application);
  std::thread measure([&] {
    if (watcher.joinable()) watcher.join();
    // The first page the start-up sends the main window to, once the service has answered.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto w = control->window_state("main");
      if (w && w->history.size() >= 2) {
        m.routed_ms = since();
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    // Settled: the start-up task's first round is done by now.
    std::this_thread::sleep_for(300ms);
    auto [hwm, rss] = resident_mb();
    m.hwm_mb = hwm;
    m.rss_mb = rss;
    m.cpu_ms = (bench::cpu_seconds() - cpu0) * 1000.0;
    m.ok = m.window_ms >= 0 && m.page_ms >= 0 && m.routed_ms >= 0;
    handle->exit(0);
  });
  (*application)->run([](shell::App a, const shell::RunEvent& e) { lifecycle::on_run_event(a, e); });
  measure.join();
  control.reset();
  handle.reset();
  application->reset();
  runtime.shutdown();
  return m;
}

void BM_StartUp(benchmark::State& st) {
  auto& w = world();
  if (!w.service->error.empty()) {
    st.SkipWithError(w.service->error.c_str());
    return;
  }
  Measured sum;
  int runs = 0;
  for (auto _ : st) {
    int fds[2];
    if (pipe(fds) != 0) {
      st.SkipWithError("pipe failed");
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Measured m = start_once(w.service->base_url, w.pki.ca_file);
      (void)!write(fds[1], &m, sizeof m);
      _exit(0);
    }
    close(fds[1]);
    Measured m;
    bool got = read(fds[0], &m, sizeof m) == ssize_t(sizeof m);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (!got || !m.ok) {
      st.SkipWithError("the start-up did not reach its first page");
      return;
    }
    st.SetIterationTime(m.routed_ms / 1000.0);
    sum.window_ms += m.window_ms;
    sum.page_ms += m.page_ms;
    sum.routed_ms += m.routed_ms;
    sum.setup_ms += m.setup_ms;
    sum.rss_mb += m.rss_mb;
    sum.hwm_mb += m.hwm_mb;
    sum.cpu_ms += m.cpu_ms;
    ++runs;
  }
  if (runs == 0) return;
  st.counters["main_window_ms"] = sum.window_ms / runs;
  st.counters["page_answered_ms"] = sum.page_ms / runs;
  st.counters["routed_page_ms"] = sum.routed_ms / runs;
  st.counters["setup_done_ms"] = sum.setup_ms / runs;
  st.counters["rss_MB"] = sum.rss_mb / runs;
  st.counters["peak_rss_MB"] = sum.hwm_mb / runs;
  st.counters["cpu_ms"] = sum.cpu_ms / runs;
}

// One HTTP client transport as the start-up makes several (the program's, the updater's feed and
// download): each its own TLS context with the system's certificate store.
void BM_MakeTransport(benchmark::State& st) {
  rt::Runtime runtime;
  for (auto _ : st) {
    auto t = net::make_beast_transport(runtime);
    benchmark::DoNotOptimize(t);
  }
  runtime.shutdown();
}

BENCHMARK(BM_StartUp)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_MakeTransport)->Unit(benchmark::kMillisecond);

// The service child is forked before Google Benchmark starts any thread.
[[maybe_unused]] const bool made_early = (world(), true);

}  // namespace

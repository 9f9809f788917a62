// The cost of a `bridge_state` round trip while a recording runs: asked in process through the
// headless shell's test surface (the shell's invoke, the ACL, the dispatcher, the reply), and
// over the loopback page channel by a bare HTTP client on a kept connection (what a browser's
// call adds short of the browser itself; bench/page_channel_roundtrip.js times that too). The
// program's set-up runs in this process against the stand-in service in a child process.
// Reports p50 and p99 in microseconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_main.hpp"
#include "app/shell/lifecycle.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "bench_program.hpp"
#include "service_child.hpp"
#include "support/test_pki.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace vornu;
using namespace std::chrono_literals;

// Sets up the service child, the application on its own loop thread and a running recording, once
// for both benchmarks. Member order matters: `inputs` refers to the environment and registry
// inside `parts` and to `runtime`, so it is declared after them and destroyed before them. A
// set-up error ends up in `failure`, which each benchmark checks before it calls `control`.
struct Program {
  testing::TestPki pki = testing::make_test_pki();
  std::optional<bench::ServiceChild> service;
  std::optional<bench::BenchProgram> parts;
  std::string base_url;
  std::string page;
  std::shared_ptr<platform::audio::sim::SimAudioSystem> audio;
  rt::Runtime runtime;
  std::unique_ptr<app::AppSetupInputs> inputs;
  std::shared_ptr<shell::headless::Control> control;
  shell::App handle;
  std::thread loop;
  std::string failure;

  Program() {
    // Forked before this process has threads.
    service.emplace(pki, [](testing::ServiceModel&) {});
    base_url = service->base_url;
    page = base_url + "/app";
    parts.emplace(base_url, "vk_bench_bridge", "vornu-bench-bridge");
    if (parts->dir.empty()) {
      // Returning here still leaves a complete object, so the destructor will run with no handle
      // and no loop thread; it tests for both.
      failure = "no temporary folder";
      return;
    }
    namespace pa = platform::audio;
    namespace sim = pa::sim;
    audio = std::make_shared<sim::SimAudioSystem>(1.0);
    audio->set_own_pid(1000);
    audio->set_process_loopback(false);
    audio->add_endpoint(sim::stereo_device("mic-1", "Bench microphone", pa::DataFlow::Capture, sim::Signal::tone(440, -12)),
                        true);
    audio->add_endpoint(sim::stereo_device("out-1", "Bench speakers", pa::DataFlow::Render, sim::Signal::noise(-24)), true);
    inputs = std::make_unique<app::AppSetupInputs>(parts->inputs(runtime, audio, pki.ca_file));

    // Carries the result of the build from the loop thread: an empty string for success, otherwise
    // the error text.
    std::promise<std::string> built;
    auto ready = built.get_future();
    // The application is built, run and destroyed on this one thread. `built` lives on the
    // constructor's stack, so the lambda must not touch it after setting the value, when the
    // constructor may go on and return.
    loop = std::thread([this, &built] {
      auto context = app::build_app_context_on_large_stack();
      if (!context) return built.set_value(context.error());
      auto options = parts->options(runtime);
      auto builder = app::make_builder([this](shell::App a) { return app::setup_app(a, *inputs); });
      auto application = shell::headless::build(std::move(builder), std::move(*context), std::move(options));
      if (!application) return built.set_value(application.error().text);
      // `handle` and `control` are assigned before the promise is set, so they are visible to the
      // constructor once `ready.get()` returns.
      handle = (*application)->handle();
      control = shell::headless::control_of(**application);
      built.set_value("");
      (*application)->run([](shell::App a, const shell::RunEvent& e) { lifecycle::on_run_event(a, e); });
      // Reached when `run` returns; our own handle is let go before the application it came from
      // is destroyed.
      handle.reset();
      application->reset();
    });
    failure = ready.get();
    if (!failure.empty()) return;
    control->wait_running(30s);
    // Recording, as a meeting would be while the page asks.
    auto started = control->invoke("main", "bridge_start", *json::parse(R"({"meetingId":null})"), page);
    if (!started.resolved) {
      failure = "the recording did not start: " + started.rejection;
      return;
    }
    // A resolved `bridge_start` does not yet count as recording, so the state is polled every 50
    // ms for up to 30 s. Success returns with `failure` still empty.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto s = control->invoke("main", "bridge_state", json::Value(json::Object{}), page);
      if (s.resolved && s.value.find_last("recording") && s.value.find_last("recording")->as_bool()) return;
      std::this_thread::sleep_for(50ms);
    }
    failure = "the recording did not start";
  }

  // The exit request makes `run` return, and the join then waits for the application to be gone.
  // Only after that are `control` and the runtime taken down, since the loop thread uses the
  // runtime until its end.
  ~Program() {
    if (handle) {
      (void)control->invoke("main", "bridge_stop", json::Value(json::Object{}), page);
      handle->exit(0);
    }
    if (loop.joinable()) loop.join();
    control.reset();
    runtime.shutdown();
  }
};

// Built on first use and kept until the process exits, so repeated calls of a benchmark function
// share one recording, and a failed set-up is not tried again.
Program& program() {
  static Program p;
  return p;
}

// Sorts the samples in place and picks by index with integer division: 1000 samples give p50 at
// index 500 and p99 at 990, and a single sample serves as both. With no samples no counters are
// set.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_BridgeStateInProcess(benchmark::State& state) {
  auto& p = program();
  if (!p.failure.empty()) return state.SkipWithError(p.failure.c_str());
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = p.control->invoke("main", "bridge_state", json::Value(json::Object{}), p.page);
    // The clock is read before `push_back` runs, so growth of the vector is not part of the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r.resolved) return state.SkipWithError(r.rejection.c_str());
  }
  percentiles(state, us);
}
BENCHMARK(BM_BridgeStateInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One kept connection to 127.0.0.1:port.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      // Marks the client as unconnected, so `ask` returns nothing and the destructor does not
      // close the descriptor twice.
      fd_ = -1;
    }
    // Without Nagle's delay a small request leaves at once instead of waiting for earlier data to
    // be acknowledged, which would distort the timing.
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends `request` and reads one answer with a Content-Length body.
  std::optional<std::string> ask(const std::string& request) {
    // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of a SIGPIPE that would end the bench.
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return std::nullopt;
    std::string got;
    char buf[16384];
    for (;;) {
      auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        // The header must lie before the blank line, so the same text in a body is not taken for
        // the length. The name is matched in exactly this case.
        if (cl != std::string::npos && cl < head) {
          std::size_t n = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
          // With the blank line at offset 100 and a length of 50, the answer is complete at 154
          // bytes. Anything beyond that is dropped, so requests must go one at a time.
          if (got.size() >= head + 4 + n) return got.substr(0, head + 4 + n);
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A close or error before the full answer discards what was read; an answer without a
      // Content-Length also ends here.
      if (n <= 0) return std::nullopt;
      got.append(buf, std::size_t(n));
    }
  }

 private:
  int fd_ = -1;
};

void BM_BridgeStateOverLoopback(benchmark::State& state) {
  auto& p = program();
  if (!p.failure.empty()) return state.SkipWithError(p.failure.c_str());
  auto channel = p.control->serve_page_channel(0);
  if (!channel) return state.SkipWithError(channel.error().c_str());
  std::string token;
  {
    // The token is fetched on a connection of its own, closed at the end of this block and outside
    // the timed loop.
    Client c(channel->port);
    auto w = c.ask(fmt::format("GET /window?label=main HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vornu-Control: {}\r\n\r\n",
                               channel->control_token));
    std::smatch m;
    // The optional backslash lets the pattern match whether the script stands plain or inside an
    // escaped string; the token is the 32 hex digits captured.
    static const std::regex re("var TOKEN = \\\\?\"([0-9a-f]{32})");
    if (!w || !std::regex_search(*w, m, re)) return state.SkipWithError("no window token");
    token = m[1];
  }
  // Doubled braces are fmt's escape for literal ones, so `args` becomes an empty object.
  std::string body = fmt::format(R"({{"command":"bridge_state","args":{{}},"page":"{}","stream":"bench"}})", p.page);
  std::string request = fmt::format(
      "POST /invoke HTTP/1.1\r\nHost: ipc.localhost\r\nOrigin: {}\r\nX-Vornu-Token: {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n{}",
      p.base_url, token, body.size(), body);
  Client c(channel->port);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.ask(request);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // A complete HTTP answer can still report a failed call, so the body is checked too, after the
    // clock has stopped.
    if (!r || r->find("\"ok\":true") == std::string::npos) return state.SkipWithError("the call failed");
  }
  percentiles(state, us);
}
// Wall time is used because the calling thread spends much of each call blocked in `recv`, which
// its CPU time would not show.
BENCHMARK(BM_BridgeStateOverLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

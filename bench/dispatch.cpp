// A page command's round trip through the one dispatcher, as the service's page makes it: the
// shell's invoke of `bridge_state` from the main window, through the gates and the command's
// task on the runtime and back. Idle, and while a recording runs against the stand-in service.
// Reports the round trip's p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "app_start/started_app.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;

struct Started {
  testing::ServiceModel model;
  testing::StandInServer server;
  testing::StartedApp app;
  Started() {
    server.set_model(model.hook());
    app.ready_to_record(server.base_url(), "vk_bench_dispatch");
    if (auto e = app.start()) throw std::runtime_error(*e);
  }
  shell::headless::InvokeOutcome call(std::string_view command, json::Value args = json::Value(json::Object{})) {
    return app.control().invoke("main", command, std::move(args), server.base_url() + "/app");
  }
};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void round_trips(benchmark::State& state, Started& s) {
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.call("bridge_state");
    auto t1 = std::chrono::steady_clock::now();
    if (!r.resolved) state.SkipWithError(r.rejection.c_str());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, us);
}

void BM_BridgeStateIdle(benchmark::State& state) {
  Started s;
  round_trips(state, s);
}
BENCHMARK(BM_BridgeStateIdle)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

void BM_BridgeStateWhileRecording(benchmark::State& state) {
  Started s;
  auto started = s.call("bridge_start", json::Value(json::Object{}));
  if (!started.answered) {
    state.SkipWithError("bridge_start not answered");
    return;
  }
  // The start answers at once; the recording goes live a moment later.
  bool live = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !live && std::chrono::steady_clock::now() < end;) {
    auto st = s.call("bridge_state");
    auto* rec = st.value.find_last("recording");
    live = rec && rec->is_bool() && rec->as_bool();
    if (!live) std::this_thread::sleep_for(20ms);
  }
  if (!live) {
    state.SkipWithError("the recording did not go live");
    return;
  }
  round_trips(state, s);
  s.call("bridge_stop");
}
BENCHMARK(BM_BridgeStateWhileRecording)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace vornu

// The speaker reader's tick over the stand-in UI Automation: wall time, allocations and CPU time
// per tick on Zoom galleries of about 300 and 3,000 elements, and the CPU seconds one recorded
// hour costs at two ticks a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "capture/windows/active_speaker.hpp"
#include "core/speaker_tags/markers.hpp"
#include "core/speaker_tags/reader.hpp"
#include "platform/audio/sim/sim_audio.hpp"
#include "platform/uia/sim/sim_uia.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vornu::bench {
namespace {

namespace uia = platform::uia;
namespace st = speaker_tags;
using namespace std::chrono_literals;

// Rows of tiles under the gallery (at most 200 children an element is read), each tile a group
// with a name, a mute icon and a video pane; one tile says who is talking.
std::shared_ptr<uia::sim::SimNode> gallery(int tiles) {
  using nlohmann::json;
  json rows = json::array();
  for (int r = 0; r * 50 < tiles; ++r) {
    json row = {{"controlType", "Pane"}, {"children", json::array()}};
    for (int i = r * 50; i < std::min(tiles, r * 50 + 50); ++i) {
      json tile = {{"controlType", "Group"},
                   {"children",
                    {{{"controlType", "Text"}, {"name", "Person " + std::to_string(i)}},
                     {{"controlType", "Image"}, {"name", "Muted"}},
                     {{"controlType", "Pane"}, {"name", "Video"}}}}};
      if (i == 7) tile["children"].push_back({{"controlType", "Text"}, {"name", "Talking: Person 7"}});
      row["children"].push_back(tile);
    }
    rows.push_back(row);
  }
  json window = {{"controlType", "Window"},
                 {"name", "Zoom Meeting"},
                 {"children", {{{"controlType", "Pane"}, {"children", {{{"controlType", "Pane"}, {"children", rows}}}}}}}};
  return *uia::sim::node_from_json(window);
}

void BM_ReaderTick(benchmark::State& state) {
  const int tiles = int(state.range(0));
  auto sim = std::make_shared<uia::sim::SimUia>();
  auto audio = std::make_shared<platform::audio::sim::SimAudioSystem>();
  audio->set_own_pid(1000);
  audio->set_processes({{u"Zoom.exe", 20, 4}});
  sim->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, gallery(tiles)});
  auto opener = capture::make_speaker_tags_opener(sim, audio, nullptr, 0);
  st::SpeakerReaderDeps d;
  d.reader = st::open_speaker_reader(*opener);
  d.session_clock = [sim] { return std::chrono::duration<double>(sim->now() - sim->start()).count(); };
  d.now = [sim] { return sim->now(); };
  d.enabled = [] { return true; };
  d.guesses = [] { return false; };
  d.shared = std::make_shared<st::SpeakerReaderShared>();
  st::SpeakerReaderLoop loop(std::move(d));
  std::uint64_t ticks = 0;
  const auto calls = [&] {
    long n = 0;
    for (std::size_t c = 0; c < uia::sim::call_count; ++c) n += sim->calls(static_cast<uia::sim::Call>(c));
    return n;
  };
  const long calls_before = calls();
  const std::uint64_t alloc_before = allocations.load();
  const double cpu_before = thread_cpu_seconds();
  for (auto _ : state) {
    sim->advance(500ms);
    loop.tick();
    ++ticks;
  }
  const double cpu = thread_cpu_seconds() - cpu_before;
  state.counters["elements"] = double(tiles * 4 + 3);
  // The stand-in's count of interface calls (the clock and the window calls aside).
  state.counters["uia_calls_per_tick"] = double(calls() - calls_before) / double(ticks);
  state.counters["allocs_per_tick"] = double(allocations.load() - alloc_before) / double(ticks);
  state.counters["cpu_ms_per_tick"] = cpu * 1e3 / double(ticks);
  state.counters["cpu_s_per_recorded_hour"] = cpu / double(ticks) * 7200.0;
  state.counters["focused_share"] = double(loop.counters().focused) / double(std::max<std::uint64_t>(1, loop.counters().read));
}
BENCHMARK(BM_ReaderTick)->Arg(75)->Arg(750)->Unit(benchmark::kMicrosecond);

// The tick's two halves apart: reading the tree through the stand-in UI Automation (its calls
// included) into the storage of the last read, as the ticks do, and the scan of a tree already
// read, which is the core's alone.
void BM_TreeRead(benchmark::State& state) {
  const int tiles = int(state.range(0));
  auto sim = std::make_shared<uia::sim::SimUia>();
  auto audio = std::make_shared<platform::audio::sim::SimAudioSystem>();
  audio->set_own_pid(1000);
  audio->set_processes({{u"Zoom.exe", 20, 4}});
  sim->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, gallery(tiles)});
  auto opener = capture::make_speaker_tags_opener(sim, audio, nullptr, 0);
  auto reader = st::open_speaker_reader(*opener);
  const auto windows = reader->find_meeting_window(sim->now() + 1s);
  const std::uint64_t alloc_before = allocations.load();
  std::uint64_t n = 0;
  std::size_t read_elements = 0;
  st::SpeakerTreeRead read;
  for (auto _ : state) {
    reader->read_speaker_tree_into(st::MeetingAppKind::Zoom, windows, {24, 4000, 200, sim->now() + 1s}, false, read);
    read_elements = read.roots.size();
    benchmark::DoNotOptimize(read);
    ++n;
  }
  state.counters["roots"] = double(read_elements);
  state.counters["allocs_per_read"] = double(allocations.load() - alloc_before) / double(n);
}
BENCHMARK(BM_TreeRead)->Arg(75)->Arg(750)->Unit(benchmark::kMicrosecond);

void BM_TreeScan(benchmark::State& state) {
  const int tiles = int(state.range(0));
  auto sim = std::make_shared<uia::sim::SimUia>();
  auto audio = std::make_shared<platform::audio::sim::SimAudioSystem>();
  audio->set_own_pid(1000);
  audio->set_processes({{u"Zoom.exe", 20, 4}});
  sim->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, gallery(tiles)});
  auto opener = capture::make_speaker_tags_opener(sim, audio, nullptr, 0);
  auto reader = st::open_speaker_reader(*opener);
  const auto windows = reader->find_meeting_window(sim->now() + 1s);
  auto read = reader->read_speaker_tree(st::MeetingAppKind::Zoom, windows, {24, 4000, 200, sim->now() + 1s}, false);
  const st::UiaElement root = st::make_app_root("zoom", std::move(read.roots));
  const std::uint64_t alloc_before = allocations.load();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto scan = st::scan_speaker_tree(st::MeetingAppKind::Zoom, root, false);
    benchmark::DoNotOptimize(scan);
    ++n;
  }
  state.counters["allocs_per_scan"] = double(allocations.load() - alloc_before) / double(n);
}
BENCHMARK(BM_TreeScan)->Arg(75)->Arg(750)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornu::bench

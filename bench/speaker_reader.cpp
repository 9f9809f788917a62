// The speaker reader's tick over the stand-in UI Automation: wall time, allocations and CPU time
// per tick on Zoom galleries of about 300 and 3,000 elements, and the CPU seconds one recorded
// hour costs at two ticks a second. On Windows the same tick also runs over the Windows backend
// and a COM UI Automation of our own serving the same tree, in the same run.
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
#include "support/meeting_windows.hpp"
#ifdef _WIN32
#include "uia_windows/fake_uia.hpp"
#endif

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// These replace the global pair, so free() does meet malloc()'s pointers; mingw's GCC, inlining
// the replacement, takes them for the library's operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vornu::bench {
namespace {

namespace uia = platform::uia;
namespace st = speaker_tags;
using namespace std::chrono_literals;

// The gallery of tiles (tests/support/meeting_windows.hpp): 75 tiles make 303 elements, 750 make 3,003.
std::shared_ptr<uia::sim::SimNode> gallery(int tiles) { return *uia::sim::node_from_json(testing::zoom_gallery_json(tiles)); }

// Over the stand-in alone, or with its windows and the COM fake serving the same tree.
enum class Over { StandIn, ComFake };

void reader_tick(benchmark::State& state, Over over) {
  const int tiles = int(state.range(0));
  auto sim = std::make_shared<uia::sim::SimUia>();
  auto audio = std::make_shared<platform::audio::sim::SimAudioSystem>();
  audio->set_own_pid(1000);
  audio->set_processes({{u"Zoom.exe", 20, 4}});
  const auto tree = gallery(tiles);
  sim->add_window({11, 20, u"Zoom Meeting", u"ZPContentViewWndClass", true, tree});
  std::shared_ptr<uia::WindowSystem> sys = sim;
#ifdef _WIN32
  auto fake = std::make_shared<testing::FakeUia>();
  if (over == Over::ComFake) {
    fake->show(11, tree);
    sys = std::make_shared<testing::FakeComWindows>(sim, fake);
  }
#else
  (void)over;
#endif
  auto opener = capture::make_speaker_tags_opener(sys, audio, nullptr, 0);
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
#ifdef _WIN32
  const auto com_calls = [&] {
    long n = 0;
    for (std::size_t c = 0; c < testing::fake_call_count; ++c) n += fake->calls(static_cast<testing::FakeCall>(c));
    return n;
  };
  const long com_calls_before = com_calls();
#endif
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
#ifdef _WIN32
  // Over COM, the backend's calls into the fake, AddRef and Release aside.
  if (over == Over::ComFake) state.counters["com_calls_per_tick"] = double(com_calls() - com_calls_before) / double(ticks);
#endif
  state.counters["focused_share"] = double(loop.counters().focused) / double(std::max<std::uint64_t>(1, loop.counters().read));
}
void BM_ReaderTick(benchmark::State& state) { reader_tick(state, Over::StandIn); }
BENCHMARK(BM_ReaderTick)->Arg(75)->Arg(750)->Unit(benchmark::kMicrosecond);
#ifdef _WIN32
// The stand-in's counts of calls cover the window calls only here: the COM calls are the fake's.
void BM_ReaderTickOverCom(benchmark::State& state) { reader_tick(state, Over::ComFake); }
BENCHMARK(BM_ReaderTickOverCom)->Arg(75)->Arg(750)->Unit(benchmark::kMicrosecond);

// The floor under the tick over COM: the fake's cached subtree of the whole window walked through
// the COM calls alone (the seven cached properties, the cached children, every element released),
// with neither the backend nor the reader.
void BM_FakeSubtreeWalk(benchmark::State& state) {
  namespace com = uia::windows::com;
  const int tiles = int(state.range(0));
  testing::FakeUia fake;
  fake.show(11, gallery(tiles));
  com::IUIAutomation* a = fake.create();
  com::IUIAutomationCondition* view = nullptr;
  com::IUIAutomationCacheRequest* request = nullptr;
  com::call(a, &com::IUIAutomationVtbl::get_ControlViewCondition, &view);
  com::call(a, &com::IUIAutomationVtbl::CreateCacheRequest, &request);
  com::call(request, &com::IUIAutomationCacheRequestVtbl::put_TreeFilter, view);
  com::call(request, &com::IUIAutomationCacheRequestVtbl::put_TreeScope, 7);
  std::size_t elements = 0;
  for (auto _ : state) {
    com::IUIAutomationElement* root = nullptr;
    com::call(a, &com::IUIAutomationVtbl::ElementFromHandleBuildCache, reinterpret_cast<com::UIA_HWND>(11), request,
              &root);
    std::vector<com::IUIAutomationElement*> todo{root};
    elements = 0;
    while (!todo.empty()) {
      com::IUIAutomationElement* e = todo.back();
      todo.pop_back();
      ++elements;
      int type = 0;
      com::call(e, &com::IUIAutomationElementVtbl::get_CachedControlType, &type);
      for (auto getter : {&com::IUIAutomationElementVtbl::get_CachedName, &com::IUIAutomationElementVtbl::get_CachedAutomationId,
                          &com::IUIAutomationElementVtbl::get_CachedClassName,
                          &com::IUIAutomationElementVtbl::get_CachedLocalizedControlType,
                          &com::IUIAutomationElementVtbl::get_CachedHelpText, &com::IUIAutomationElementVtbl::get_CachedFrameworkId}) {
        BSTR b = nullptr;
        com::call(e, getter, &b);
        SysFreeString(b);
      }
      com::IUIAutomationElementArray* kids = nullptr;
      com::call(e, &com::IUIAutomationElementVtbl::GetCachedChildren, &kids);
      if (kids) {
        int n = 0;
        com::call(kids, &com::IUIAutomationElementArrayVtbl::get_Length, &n);
        for (int i = n; i-- > 0;) {
          com::IUIAutomationElement* c = nullptr;
          com::call(kids, &com::IUIAutomationElementArrayVtbl::GetElement, i, &c);
          if (c) todo.push_back(c);
        }
        com::release(kids);
      }
      com::release(e);
    }
  }
  com::release(request);
  com::release(view);
  com::release(a);
  state.counters["elements"] = double(elements);
}
BENCHMARK(BM_FakeSubtreeWalk)->Arg(75)->Arg(750)->Unit(benchmark::kMicrosecond);
#endif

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

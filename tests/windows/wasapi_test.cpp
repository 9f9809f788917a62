// The WASAPI audio system against the real Core Audio (wine's here, over a silent PulseAudio).
// What wine does not serve (render-endpoint and process loopback, session enumeration, and
// microphone packets when it delivers none) is skipped with the code or the reason; on Windows
// the same tests run whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "capture/windows/audio_platform.hpp"
#include "capture/windows/open.hpp"
#include "core/base/text.hpp"
#include "platform/audio/wasapi/wasapi_audio.hpp"
#include "wine_skip.hpp"

#include <objbase.h>

namespace vornu {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;

std::string hex(pa::Hresult h) { return fmt::format("0x{:08X}", h.value); }

std::string utf8(const std::u16string& s) { return text::utf16_to_utf8(s).value_or("<invalid utf-16>"); }

// Each test is one thread with COM initialised for it, as the capture threads are.
struct Wasapi : ::testing::Test {
  std::shared_ptr<pa::AudioSystem> audio = pa::wasapi::make_wasapi_audio_system();
  void SetUp() override { ASSERT_FALSE(audio->thread_initialize().failed()); }
  void TearDown() override { audio->thread_uninitialize(); }

  std::unique_ptr<pa::DeviceEnumerator> enumerator() {
    auto e = audio->create_enumerator();
    EXPECT_TRUE(e && *e) << (e ? "null enumerator" : hex(e.error()));
    return e && *e ? std::move(*e) : nullptr;
  }
};

struct Listed {
  std::string id;
  std::uint32_t state = 0;
};

std::vector<Listed> list(pa::DeviceEnumerator& en, pa::DataFlow flow, std::uint32_t mask) {
  std::vector<Listed> out;
  auto c = en.endpoints(flow, mask);
  if (!c || !*c) {
    ADD_FAILURE() << "endpoints: " << (c ? "null" : hex(c.error()));
    return out;
  }
  auto n = (*c)->count();
  if (!n) {
    ADD_FAILURE() << "count: " << hex(n.error());
    return out;
  }
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto ep = (*c)->item(i);
    if (!ep || !*ep) {
      ADD_FAILURE() << "item " << i;
      continue;
    }
    auto id = (*ep)->id();
    auto st = (*ep)->state();
    if (!id || !st) {
      ADD_FAILURE() << "id or state of item " << i;
      continue;
    }
    out.push_back({utf8(*id), *st});
  }
  return out;
}

TEST_F(Wasapi, EndpointsOfEachDirectionAnswerEveryQueryAndAreFoundAgainByTheirIds) {
  auto en = enumerator();
  ASSERT_TRUE(en);
  std::size_t seen = 0;
  for (auto flow : {pa::DataFlow::Capture, pa::DataFlow::Render}) {
    SCOPED_TRACE(flow == pa::DataFlow::Capture ? "capture" : "render");
    auto all = list(*en, flow, pa::device_state::all);
    auto active = list(*en, flow, pa::device_state::active);
    // The mask is applied: every active endpoint is among all, and only active ones are listed.
    for (const auto& a : active) {
      EXPECT_EQ(a.state, pa::device_state::active) << a.id;
      EXPECT_TRUE(std::ranges::any_of(all, [&](const Listed& l) { return l.id == a.id; })) << a.id;
    }
    for (const auto& l : all) {
      SCOPED_TRACE(l.id);
      ++seen;
      EXPECT_FALSE(l.id.empty());
      EXPECT_NE(l.state & pa::device_state::all, 0u);
      auto ep = en->endpoint(text::utf8_to_utf16(l.id));
      ASSERT_TRUE(ep && *ep) << (ep ? "null" : hex(ep.error()));
      EXPECT_EQ(utf8((*ep)->id().value()), l.id);
      EXPECT_EQ((*ep)->data_flow().value(), flow);
      auto name = (*ep)->friendly_name();
      if (name) {
        EXPECT_FALSE(name->empty());
      } else {
        EXPECT_EQ(name.error(), pa::hr::not_found);
      }
      auto ff = (*ep)->form_factor();
      if (!ff) {
        EXPECT_EQ(ff.error(), pa::hr::not_found);
      }
      if (l.state != pa::device_state::active) continue;
      // An active endpoint opens a client whose mix format the capture layer can use.
      auto client = (*ep)->activate_audio_client();
      ASSERT_TRUE(client && *client) << (client ? "null" : hex(client.error()));
      auto mix = (*client)->mix_format();
      ASSERT_TRUE(mix) << hex(mix.error());
      EXPECT_GT(mix->channels, 0);
      EXPECT_GE(mix->sample_rate, 8000u);
      EXPECT_EQ(mix->block_align, mix->channels * mix->bits_per_sample / 8);
      EXPECT_TRUE(capture::float_format_for(*mix).has_value()) << "tag " << mix->tag;
    }
    auto def = en->default_endpoint(flow, pa::Role::Console);
    if (active.empty()) {
      ASSERT_FALSE(def.has_value());
      EXPECT_EQ(def.error(), pa::hr::not_found);
    } else {
      ASSERT_TRUE(def && *def) << (def ? "null" : hex(def.error()));
      auto id = utf8((*def)->id().value());
      EXPECT_TRUE(std::ranges::any_of(active, [&](const Listed& l) { return l.id == id; })) << id;
    }
  }
  if (seen == 0) GTEST_SKIP() << "this system has no audio endpoints at all";
}

TEST_F(Wasapi, FailuresComeBackAsTheSystemsCodes) {
  auto en = enumerator();
  ASSERT_TRUE(en);
  struct Case {
    std::u16string id;
    const char* why;
    bool refused_here;  // by the backend itself, before Windows sees it
  };
  const Case cases[] = {
      {u"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}", "no such endpoint", false},
      {u"", "an empty id", false},
      {std::u16string(u"{0.0.1.00000000}\0tail", 21), "an id cut by a NUL", true},
  };
  for (const auto& c : cases) {
    auto ep = en->endpoint(c.id);
    ASSERT_FALSE(ep.has_value()) << c.why;
    EXPECT_TRUE(ep.error().failed()) << c.why;
    // Windows answers E_NOTFOUND (wine another code); the capture layer reads any failure here
    // as "the chosen device is not active".
    if (c.refused_here || (!c.id.empty() && !testing::under_wine())) {
      EXPECT_EQ(ep.error(), pa::hr::not_found) << c.why << ": " << hex(ep.error());
    }
  }

  // A thread already in the single-threaded apartment cannot join the multithreaded one.
  pa::Hresult other{};
  std::thread([&] {
    HRESULT sta = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    other = audio->thread_initialize();
    if (!other.failed()) audio->thread_uninitialize();
    if (SUCCEEDED(sta)) CoUninitialize();
  }).join();
  EXPECT_EQ(other, pa::hr::changed_mode) << hex(other);
}

TEST_F(Wasapi, AnEventRemembersOneSetAndTimesOut) {
  auto e = audio->create_event();
  ASSERT_TRUE(e && *e);
  EXPECT_FALSE((*e)->wait(1ms));
  (*e)->set();
  (*e)->set();
  EXPECT_TRUE((*e)->wait(0ns));
  EXPECT_FALSE((*e)->wait(0ns));  // auto-reset: two sets before a wait are one
  std::thread setter([&] { (*e)->set(); });
  EXPECT_TRUE((*e)->wait(60s));
  setter.join();
}

TEST_F(Wasapi, PacketPositionsAndTheClockShareTheirOrigin) {
  // A packet's QPC position is the performance counter in 100 ns units; placed with qpc_instant
  // it must land at the moment it names on the clock the capture layer reads.
  LARGE_INTEGER f, c;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  auto before = audio->now();
  ASSERT_TRUE(QueryPerformanceCounter(&c));
  auto after = audio->now();
  auto units = std::uint64_t(c.QuadPart / f.QuadPart) * 10'000'000ull +
               std::uint64_t(c.QuadPart % f.QuadPart) * 10'000'000ull / std::uint64_t(f.QuadPart);
  auto at = audio->qpc_instant(units);
  EXPECT_GE(at, before - 1ms);
  EXPECT_LE(at, after + 1ms);
}

TEST_F(Wasapi, TheProcessTableHoldsThisProgramUnderItsOwnName) {
  auto rows = audio->process_snapshot();
  ASSERT_TRUE(rows);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring exe(path, n);
  exe = exe.substr(exe.find_last_of(L"\\/") + 1);
  auto own = std::ranges::find_if(*rows, [&](const pa::ProcessRow& r) { return r.pid == audio->current_process_id(); });
  ASSERT_NE(own, rows->end());
  EXPECT_EQ(own->exe_file.size(), exe.size());
  EXPECT_EQ(CompareStringOrdinal(reinterpret_cast<const wchar_t*>(own->exe_file.c_str()), -1, exe.c_str(), -1, TRUE),
            CSTR_EQUAL);
  EXPECT_NE(own->parent_pid, own->pid);
  EXPECT_GT(rows->size(), 1u);
}

// Reads packets until `want` have come or the time is up; checks each as it goes.
struct Received {
  int packets = 0;
  std::uint64_t frames = 0;
};

Received read_packets(pa::AudioSystem& audio, pa::AudioClient& client, pa::CaptureClient& capture, pa::Event& event,
                      std::uint32_t block_align, int want, std::chrono::seconds limit) {
  Received r;
  std::uint64_t last_qpc = 0, last_device = 0;
  auto end = audio.now() + limit;
  while (r.packets < want && audio.now() < end) {
    (void)event.wait(200ms);
    for (;;) {
      auto size = capture.next_packet_size();
      EXPECT_TRUE(size) << hex(size.error());
      if (!size || *size == 0) break;
      auto p = capture.get_buffer();
      EXPECT_TRUE(p) << hex(p.error());
      if (!p) break;
      EXPECT_EQ(p->frames, *size);
      EXPECT_TRUE(p->frames == 0 || p->data != nullptr);
      if (p->frames) {
        // The bytes are readable to their end (the sanitizer-free Windows build reads them).
        volatile std::byte last = p->data[std::size_t(p->frames) * block_align - 1];
        (void)last;
      }
      EXPECT_GE(p->device_position, last_device);
      if (!(p->flags & pa::buffer_flags::timestamp_error) && p->qpc_position) {
        EXPECT_GE(p->qpc_position, last_qpc);
        last_qpc = p->qpc_position;
        // Captured a moment ago, not in another epoch.
        auto age = audio.now() - audio.qpc_instant(p->qpc_position);
        EXPECT_GT(age, -1s);
        EXPECT_LT(age, 5s);
      }
      last_device = p->device_position;
      EXPECT_FALSE(capture.release_buffer(p->frames).failed());
      if (p->frames) ++r.packets;
      r.frames += p->frames;
      // Several packets may wait at one wake-up: stop at the count asked for.
      if (r.packets == want) break;
    }
  }
  (void)client;
  return r;
}

TEST_F(Wasapi, TheDefaultMicrophoneStreamsFloatPacketsWithTheirPositions) {
  auto en = enumerator();
  ASSERT_TRUE(en);
  auto mic = en->default_endpoint(pa::DataFlow::Capture, pa::Role::Console);
  if (!mic || !*mic) GTEST_SKIP() << "no microphone: " << (mic ? "null" : hex(mic.error()));
  auto client = (*mic)->activate_audio_client();
  ASSERT_TRUE(client && *client);
  auto format = capture::float_format_for((*client)->mix_format().value());
  ASSERT_TRUE(format);
  // A one-second buffer, which wine was seen to serve steadily; the capture layer's own zero
  // buffer is the next test.
  const std::uint32_t flags =
      pa::stream_flags::event_callback | pa::stream_flags::auto_convert_pcm | pa::stream_flags::src_default_quality;
  ASSERT_FALSE((*client)->initialize(pa::ShareMode::Shared, flags, 10'000'000, 0, *format).failed());
  EXPECT_EQ((*client)->initialize(pa::ShareMode::Shared, flags, 10'000'000, 0, *format), pa::hr::already_initialized);

  struct Foreign : pa::Event {
    void set() override {}
    bool wait(std::chrono::nanoseconds) override { return false; }
  };
  EXPECT_EQ((*client)->set_event_handle(std::make_shared<Foreign>()), pa::hr::invalid_arg);
  auto event = audio->create_event().value();
  ASSERT_FALSE((*client)->set_event_handle(event).failed());
  auto capture = (*client)->capture_client();
  ASSERT_TRUE(capture && *capture);
  // Nothing read yet: an empty read, and a release of nothing held, both succeed.
  auto empty = (*capture)->get_buffer();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->frames, 0u);
  EXPECT_FALSE((*capture)->release_buffer(0).failed());

  ASSERT_FALSE((*client)->start().failed());
  auto got = read_packets(*audio, **client, **capture, *event, format->block_align, 20, 20s);
  EXPECT_FALSE((*client)->stop().failed());
  if (got.packets == 0 && testing::under_wine()) GTEST_SKIP() << "wine delivered no microphone packets in 20 s";
  EXPECT_EQ(got.packets, 20);
  EXPECT_GT(got.frames, 0u);
}

TEST_F(Wasapi, TheCaptureLayerOpensTheMicrophoneWithItsOwnSettings) {
  // Zero buffer duration, event driven, 32-bit float from the mix format: the settings the
  // recorder uses. Wine was seen to open it and deliver nothing; over PulseAudio it delivers.
  auto s = capture::open_stream(*audio, capture::SourceKind::Microphone, std::nullopt, std::nullopt);
  if (!s && s.error().hresult == pa::hr::not_found.value) GTEST_SKIP() << "no microphone";
  ASSERT_TRUE(s) << capture::capture_error_text(s.error());
  EXPECT_TRUE(s->used_default);
  ASSERT_TRUE(s->device_id);
  auto en = enumerator();
  ASSERT_TRUE(en);
  EXPECT_EQ(capture::default_endpoint_id(*en, pa::DataFlow::Capture).value(), *s->device_id);
  EXPECT_EQ(s->bytes_per_frame, 4ull * s->channels);
  auto got = read_packets(*audio, *s->client, *s->capture, *s->event, std::uint32_t(s->bytes_per_frame), 20, 10s);
  capture::close_stream(*s);
  if (got.packets == 0 && testing::under_wine())
    GTEST_SKIP() << "wine delivers no microphone packets with a zero buffer duration";
  EXPECT_EQ(got.packets, 20);
}

// What wine lacks: each of these is a skip with the code wine gives, and a real test on Windows.
TEST_F(Wasapi, TheDefaultOutputOpensForLoopback) {
  auto s = capture::open_stream(*audio, capture::SourceKind::EndpointLoopback, std::nullopt, std::nullopt);
  if (!s && testing::wine_lacks_it(s.error().hresult, testing::wine_lacks::render_loopback))
    GTEST_SKIP() << "wine has no render-endpoint loopback: " << capture::capture_error_text(s.error());
  if (!s && s.error().hresult == pa::hr::not_found.value) GTEST_SKIP() << "no output endpoint";
  ASSERT_TRUE(s) << capture::capture_error_text(s.error());
  EXPECT_EQ(s->kind, capture::SourceKind::EndpointLoopback);
  EXPECT_TRUE(s->used_default);
  // An idle output sends nothing, so only the stream's own calls are checked.
  EXPECT_TRUE(s->capture->next_packet_size().has_value());
  capture::close_stream(*s);
}

TEST_F(Wasapi, EveryAppsSoundOpensThroughProcessLoopback) {
  auto s = capture::open_stream(*audio, capture::SourceKind::ProcessLoopback, std::nullopt, std::nullopt);
  if (!s && testing::wine_lacks_it(s.error().hresult, testing::wine_lacks::process_loopback))
    GTEST_SKIP() << "wine has no process loopback activation: " << capture::capture_error_text(s.error());
  // Windows before build 20348 answers the activation with a failure too; it is a failure here,
  // where the probe of the capture layer falls back to endpoint loopback.
  ASSERT_TRUE(s) << capture::capture_error_text(s.error());
  EXPECT_EQ(s->channels, 2);
  EXPECT_EQ(s->sample_rate, 48000u);
  EXPECT_FALSE(s->device_id);
  capture::close_stream(*s);
}

TEST_F(Wasapi, TheComputerAudioModeIsWhatOpensHere) {
  // The probe runs on its own thread; its answer must match an opening made here.
  auto mode = capture::make_audio_platform(audio)->system_audio_mode();
  auto s = capture::open_stream(*audio, capture::SourceKind::ProcessLoopback, std::nullopt, std::nullopt);
  EXPECT_EQ(mode, s ? "process-loopback" : "endpoint-loopback");
  if (s) capture::close_stream(*s);
}

TEST_F(Wasapi, TheActivationReportsOnceForEveryOutcome) {
  // A target that is no process: whatever the system answers, the handler runs exactly once.
  for (auto mode : {pa::LoopbackMode::IncludeTargetProcessTree, pa::LoopbackMode::ExcludeTargetProcessTree}) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<bool>>();
    audio->activate_process_loopback({0xFFFF'FFF0u, mode}, [calls, done](pa::Result<std::unique_ptr<pa::AudioClient>> r) {
      if (++*calls == 1) done->set_value(r.has_value());
    });
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    (void)f.get();
    std::this_thread::sleep_for(50ms);  // a second call would come about now; none may
    EXPECT_EQ(calls->load(), 1);
  }
}

TEST_F(Wasapi, SessionsOfTheMicrophonesAreListedWithTheirProcesses) {
  auto en = enumerator();
  ASSERT_TRUE(en);
  auto mic = en->default_endpoint(pa::DataFlow::Capture, pa::Role::Console);
  if (!mic || !*mic) GTEST_SKIP() << "no microphone";
  auto manager = (*mic)->activate_session_manager();
  ASSERT_TRUE(manager && *manager) << (manager ? "null" : hex(manager.error()));
  auto n = (*manager)->session_count();
  if (!n && testing::wine_lacks_it(n.error().value, testing::wine_lacks::session_enumerator)) GTEST_SKIP() << "wine has no session enumerator: " << hex(n.error());
  ASSERT_TRUE(n) << hex(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto s = (*manager)->session(i);
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE((*s)->state().has_value());
    EXPECT_TRUE((*s)->process_id().has_value());
  }
}

}  // namespace
}  // namespace vornu

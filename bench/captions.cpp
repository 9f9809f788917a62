// What live captions cost: the writer thread's frame making, the wire forms of both vendors,
// reading and merging committed text, and both sides of a recording streamed over loopback
// wss to the stand-in vendor (in a child process, so its CPU is counted apart). Costs are
// given per hour of a recording's audio; the writer thread's extra cost per 10 ms packet
// compares a writer with and without a caption sink.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <thread>

#include "bench_support.hpp"
#include "core/api/client.hpp"
#include "core/api/credential.hpp"
#include "core/captions/hub.hpp"
#include "core/captions/merge.hpp"
#include "core/captions/socket_task.hpp"
#include "core/captions/vendor_protocol.hpp"
#include "core/net/websocket.hpp"
#include "core/recorder/writer.hpp"
#include "core/runtime/runtime.hpp"
#include "support/test_pki.hpp"
#include "support/vendor_server.hpp"

namespace vornu {
namespace {

namespace cap = vornu::captions;
using namespace std::chrono_literals;

const std::string kSid = "0b0b0b0b-0000-4000-8000-00000000c0c0";

std::vector<std::int16_t> pcm_second() {
  auto f = bench::synthetic_second(16000, 1);
  std::vector<std::int16_t> out(f.size());
  floats_to_pcm16(f, out.data());
  return out;
}

class NoCookies final : public api::CookieReader {
 public:
  boost::asio::awaitable<api::CookieRead> read_cookies() override { co_return api::CookieRead{}; }
};

// The service's caption answers, in process: a token naming the stand-in vendor, 200 for the
// transcript and the usage.
class TokenTransport final : public api::HttpTransport {
 public:
  explicit TokenTransport(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::expected<api::HttpResponse, std::string>> http_transport_send(
      api::ApiRequest request) override {
    bool token = request.url.find("/captions/token") != std::string::npos;
    co_return api::HttpResponse{200, {{"Content-Type", "application/json"}}, token ? token_ : "{}"};
  }

 private:
  std::string token_;
};

std::shared_ptr<api::ApiClient> client_for(std::string token) {
  auto creds = std::make_shared<api::CredentialSource>(std::make_shared<NoCookies>(), std::string("vk_bench_key"));
  return std::make_shared<api::ApiClient>(api::default_client_config("https://svc.example", "windows 10", "PC"),
                                          std::make_shared<TokenTransport>(std::move(token)), creds);
}

std::shared_ptr<cap::CaptionHub> offline_hub(rt::Runtime& rt) {
  cap::CaptionHubParts parts;
  parts.runtime = &rt;
  parts.client = client_for("{}");
  return cap::make_caption_hub(std::move(parts));
}

void per_hour(benchmark::State& st, double audio_seconds, double cpu) {
  st.counters["cpu_s_per_hour"] = audio_seconds > 0 ? cpu / audio_seconds * 3600.0 : 0;
}

// ---- writer-thread side: 10 ms batches cut into 0.1 s frames and queued; taken here.
void BM_CaptionFrameMaking(benchmark::State& st) {
  rt::Runtime rt;
  auto hub = offline_hub(rt);
  Track ours[] = {Track::Ours};
  auto entry = cap::caption_entry_get_or_create(*hub, kSid, ours, {});
  entry->active = true;
  cap::CaptionAudioFeed feed(entry, Track::Ours);
  auto& q = entry->queue(Track::Ours);
  auto pcm = pcm_second();
  double t = 0;
  double cpu0 = bench::cpu_seconds();
  for (auto _ : st) {
    for (std::size_t at = 0; at < pcm.size(); at += 160) {
      feed(std::span<const std::int16_t>(pcm).subspan(at, 160), t, false);
      t += 0.01;
    }
    std::lock_guard lk(q.mu);
    while (!q.frames.empty()) benchmark::DoNotOptimize(q.frames.take_front());
  }
  per_hour(st, static_cast<double>(st.iterations()), bench::cpu_seconds() - cpu0);
  st.SetItemsProcessed(st.iterations() * 10);  // frames
}
BENCHMARK(BM_CaptionFrameMaking)->Unit(benchmark::kMicrosecond);

// ---- wire form of one 0.1 s frame: binary PCM (AssemblyAI) or JSON with base64 (ElevenLabs).
void BM_CaptionWireFrame(benchmark::State& st) {
  const auto vendor = static_cast<cap::CaptionVendorByte>(st.range(0));
  auto pcm = pcm_second();
  std::span<const std::int16_t> frame(pcm.data(), cap::frame_samples);
  double cpu0 = bench::cpu_seconds();
  for (auto _ : st) {
    auto out = cap::make_audio_frame(vendor, frame, false);
    benchmark::DoNotOptimize(out);
  }
  per_hour(st, static_cast<double>(st.iterations()) * 0.1, bench::cpu_seconds() - cpu0);
  st.SetLabel(std::string(cap::vendor_name(vendor)));
}
BENCHMARK(BM_CaptionWireFrame)->Arg(cap::kAssemblyAi)->Arg(cap::kElevenLabs)->Unit(benchmark::kMicrosecond);

// ---- one committed vendor reply of 12 words: read, compared with the tail after a
// reconnection (every other one), mapped, published and kept for the transcript. The hourly
// figure assumes one committed line every 3 s per side.
void BM_CaptionReadAndMerge(benchmark::State& st) {
  const auto vendor = static_cast<cap::CaptionVendorByte>(st.range(0));
  rt::Runtime rt;
  auto hub = offline_hub(rt);
  auto entry = cap::caption_entry_get_or_create(*hub, kSid, all_tracks, {});
  cap::CaptionSideContext ctx{hub, entry, rt::WatchReceiver<bool>{}, rt::WatchReceiver<std::uint64_t>{}, 10,
                              Track::Theirs};
  std::vector<testing::ScriptWord> words;
  const char* vocabulary[] = {"so", "the", "next", "step", "is", "to", "review", "budget", "with", "finance", "on", "friday"};
  for (int i = 0; i < 12; ++i) {
    double s = 0.3 * i;
    if (vendor == cap::kAssemblyAi) {
      words.push_back({vocabulary[i], s * 1000, (s + 0.25) * 1000});
    } else {
      words.push_back({vocabulary[i], s, s + 0.25, "word"});
      if (i < 11) words.push_back({" ", s + 0.25, s + 0.3, "spacing"});
    }
  }
  std::string text = "so the next step is to review budget with finance on friday";
  cap::SocketIncoming reply = cap::InText{vendor == cap::kAssemblyAi ? testing::assemblyai::turn(text, true, words, "en")
                                                                     : testing::elevenlabs::committed(text, words, "en")};
  cap::TimeMap map{{{0.0, 120.0}}, 4.0};
  std::uint64_t k = 0;
  double cpu0 = bench::cpu_seconds();
  for (auto _ : st) {
    auto msg = cap::read_vendor_message(vendor, reply);
    auto* committed = std::get_if<cap::Committed>(&msg);
    if (!committed) {
      st.SkipWithError("not a committed reply");
      break;
    }
    ctx.overlap = (k++ % 2) ? 3.0 : 0.0;  // a tail comparison every other line
    cap::merge_caption_text(ctx, vendor, std::move(*committed), map);
  }
  per_hour(st, static_cast<double>(st.iterations()) * 3.0, bench::cpu_seconds() - cpu0);
  st.SetLabel(std::string(cap::vendor_name(vendor)));
}
BENCHMARK(BM_CaptionReadAndMerge)->Arg(cap::kAssemblyAi)->Arg(cap::kElevenLabs)->Unit(benchmark::kMicrosecond);

// ---- the writer thread's cost per 10 ms packet, without and with a caption sink.
void BM_WriterPacket(benchmark::State& st) {
  const bool captions = st.range(0) != 0;
  rt::Runtime rt;
  auto hub = offline_hub(rt);
  Track ours[] = {Track::Ours};
  auto entry = cap::caption_entry_get_or_create(*hub, kSid, ours, {});
  entry->active = true;
  auto& q = entry->queue(Track::Ours);
  CaptionAudioSink sink;
  if (captions) {
    auto feed = std::make_shared<cap::CaptionAudioFeed>(entry, Track::Ours);
    sink = [feed](std::span<const std::int16_t> s, double start, bool fill) { (*feed)(s, start, fill); };
  }
  char tmpl[] = "/tmp/vornu-bench-writer-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    st.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  auto cw = ChunkWriter::create(dir, Track::Ours, 30.0, {}, std::move(sink));
  if (!cw) {
    st.SkipWithError("no chunk writer");
    return;
  }
  // The encode counts, the disk's flush does not: chunks are written without it.
  cw->file_writer = [](const std::filesystem::path& p, std::string_view bytes) -> std::expected<void, std::error_code> {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) return std::unexpected(std::make_error_code(std::errc::io_error));
    return {};
  };
  const MonoTime start = MonoTime{} + 10s;
  TrackWriter writer(std::move(*cw), start, make_level_cell(), kSid, Track::Ours, {});
  auto pool = SamplePool::create();
  auto second = bench::synthetic_second(48000, 2);
  std::int64_t k = 0;
  for (auto _ : st) {
    SampleBuffer buf = pool->take(960);
    std::size_t at = static_cast<std::size_t>(k % 100) * 960;
    std::copy(second.begin() + static_cast<std::ptrdiff_t>(at), second.begin() + static_cast<std::ptrdiff_t>(at + 960),
              buf.data());
    ++k;
    writer.on_packet(WriterPacket{std::move(buf), 48000, 2, start + std::chrono::milliseconds(10 * k)});
    if (captions && k % 10 == 0) {
      // The socket task takes the frame, as it would on its own thread.
      std::lock_guard lk(q.mu);
      while (!q.frames.empty()) benchmark::DoNotOptimize(q.frames.take_front());
    }
  }
  if (writer.failed()) st.SkipWithError("the writer failed");
  st.SetLabel(captions ? "captions on" : "captions off");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_WriterPacket)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// ---- both sides of a recording over loopback wss against the stand-in vendor.
double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The stand-in vendor, made once before any thread exists: one child per vendor protocol,
// replying a committed line every 3 s of audio on each connection.
struct VendorChild {
  pid_t pid = -1;
  int keep_alive = -1;
  std::string url;
  std::string error;

  VendorChild(const testing::TestPki& pki, cap::CaptionVendorByte vendor, std::size_t lines) {
    int to_parent[2], from_parent[2];
    if (pipe(to_parent) != 0 || pipe(from_parent) != 0) {
      error = "pipe failed";
      return;
    }
    pid = fork();
    if (pid == 0) {
      close(to_parent[0]);
      close(from_parent[1]);
      testing::VendorServer server(pki);
      testing::VendorScript script;
      const bool aai = vendor == cap::kAssemblyAi;
      script.steps.push_back(testing::VendorStep::text(aai ? testing::assemblyai::begin()
                                                           : testing::elevenlabs::session_started()));
      for (std::size_t i = 1; i <= lines; ++i) {
        double s = 3.0 * static_cast<double>(i - 1);
        script.steps.push_back(testing::VendorStep::after_frames(30 * i));
        std::vector<testing::ScriptWord> w;
        if (aai) {
          w = {{"we", s * 1000, (s + 0.4) * 1000}, {"agreed", (s + 0.5) * 1000, (s + 1.1) * 1000},
               {"on", (s + 1.2) * 1000, (s + 1.4) * 1000}, {"that", (s + 1.5) * 1000, (s + 2.0) * 1000}};
          script.steps.push_back(testing::VendorStep::text(testing::assemblyai::turn("we agreed on that", true, w, "en")));
        } else {
          w = {{"we", s, s + 0.4}, {" ", s + 0.4, s + 0.5, "spacing"}, {"agreed", s + 0.5, s + 1.1},
               {" ", s + 1.1, s + 1.2, "spacing"}, {"on", s + 1.2, s + 1.4}, {" ", s + 1.4, s + 1.5, "spacing"},
               {"that", s + 1.5, s + 2.0}};
          script.steps.push_back(testing::VendorStep::text(testing::elevenlabs::committed("we agreed on that", w, "en")));
        }
      }
      if (aai) script.on_final = {testing::VendorStep::text(testing::assemblyai::termination())};
      server.set_script(script);
      std::string u = server.url(aai ? "/v3/ws?sample_rate=16000&token=bench" : "/v1/speech?token=bench") + "\n";
      (void)!write(to_parent[1], u.data(), u.size());
      char c;
      while (read(from_parent[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(to_parent[1]);
    close(from_parent[0]);
    keep_alive = from_parent[1];
    char buf[256];
    ssize_t n = read(to_parent[0], buf, sizeof buf);
    close(to_parent[0]);
    if (n <= 1) {
      error = "the stand-in vendor did not start";
      return;
    }
    url.assign(buf, static_cast<std::size_t>(n - 1));
  }
  // Ends the child; its CPU time, in seconds.
  double finish() {
    double before = children_cpu_seconds();
    if (keep_alive >= 0) close(keep_alive);
    keep_alive = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
    return children_cpu_seconds() - before;
  }
  ~VendorChild() { finish(); }
};

constexpr int kLiveSeconds = 600;  // of audio per side

void BM_CaptionsLiveWss(benchmark::State& st) {
  const auto vendor = static_cast<cap::CaptionVendorByte>(st.range(0));
  static testing::TestPki pki = testing::make_test_pki();
  for (auto _ : st) {
    st.PauseTiming();
    VendorChild child(pki, vendor, kLiveSeconds / 3);
    if (!child.error.empty()) {
      st.SkipWithError(child.error.c_str());
      break;
    }
    rt::Runtime rt;
    net::WebSocketOptions o;
    o.extra_ca_file = pki.ca_file.string();
    auto connector = net::make_websocket_connector(rt, o);
    if (!connector) {
      st.SkipWithError(connector.error().c_str());
      break;
    }
    cap::CaptionHubParts parts;
    parts.runtime = &rt;
    parts.client = client_for(std::string(R"({"vendor":")") + std::string(cap::vendor_name(vendor)) +
                              R"(","wsUrl":")" + child.url + "\"}");
    parts.connector = *connector;
    auto hub = cap::make_caption_hub(std::move(parts));
    auto entry = cap::caption_entry_get_or_create(*hub, kSid, all_tracks, {});
    cap::captions_open(hub, kSid);
    auto live = [&] {
      std::lock_guard lk(entry->state_mu);
      return entry->states.size() == 2 && entry->states[Track::Ours] == cap::CaptionState::Live &&
             entry->states[Track::Theirs] == cap::CaptionState::Live;
    };
    for (int i = 0; i < 5000 && !live(); ++i) std::this_thread::sleep_for(1ms);
    if (!live()) {
      st.SkipWithError("the sides did not go live");
      break;
    }
    st.ResumeTiming();
    const double cpu0 = bench::cpu_seconds(), wall0 = bench::wall_seconds();
    auto pcm = pcm_second();
    // One writer thread per side, as fast as the sockets take the audio (never dropping).
    auto side = [&](Track t) {
      cap::CaptionAudioFeed feed(entry, t);
      auto& q = entry->queue(t);
      for (int s = 0; s < kLiveSeconds; ++s)
        for (std::size_t at = 0; at < pcm.size(); at += 160) {
          for (;;) {
            {
              std::lock_guard lk(q.mu);
              if (q.frames.size() < 20) break;
            }
            std::this_thread::sleep_for(200us);
          }
          feed(std::span<const std::int16_t>(pcm).subspan(at, 160), s + static_cast<double>(at) / 16000.0, false);
        }
    };
    std::thread ours(side, Track::Ours), theirs(side, Track::Theirs);
    ours.join();
    theirs.join();
    auto drained = [&] {
      for (Track t : all_tracks) {
        std::lock_guard lk(entry->queue(t).mu);
        if (!entry->queue(t).frames.empty()) return false;
      }
      return true;
    };
    while (!drained()) std::this_thread::sleep_for(1ms);
    // The audio goes out far faster than real time; the vendor's last answers are still on
    // their way. Every line is part of the cost.
    const std::uint64_t expected = 2 * (kLiveSeconds / 3) + 2;  // both sides' lines, their "live"
    for (int i = 0; i < 10000 && hub->seq.load() < expected; ++i) std::this_thread::sleep_for(1ms);
    const double cpu = bench::cpu_seconds() - cpu0, wall = bench::wall_seconds() - wall0;
    st.PauseTiming();
    auto closed = cap::captions_close(hub, kSid);
    rt.block_on(rt::with_timeout(10s, closed.done.receive()));
    const double events = static_cast<double>(hub->seq.load());  // committed lines and a few states
    rt.shutdown();
    const double vendor_cpu = child.finish();
    // Both sides together, per hour of the recording.
    st.counters["ours_cpu_s_per_hour"] = cpu / kLiveSeconds * 3600.0;
    st.counters["stand_in_vendor_cpu_s_per_hour"] = vendor_cpu / kLiveSeconds * 3600.0;
    st.counters["audio_s_per_wall_s"] = wall > 0 ? kLiveSeconds / wall : 0;
    st.counters["events"] = events;
    st.SetLabel(std::string(cap::vendor_name(vendor)) + ", both sides");
    st.ResumeTiming();
  }
}
BENCHMARK(BM_CaptionsLiveWss)
    ->Arg(cap::kAssemblyAi)
    ->Arg(cap::kElevenLabs)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vornu

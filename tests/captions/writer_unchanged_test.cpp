// Captions never disturb the recording: the same captured audio gives the same chunk files
// whether captions stream to a vendor that answers, are off, or fail in any of their ways.
//
// The packets are taken once from the simulated audio system and then replayed, with their
// device times, into the track writer thread of each run. A whole recorder run would place the
// first packet against a session start read from a clock that runs on while threads start, so
// even two runs without captions differ by where the audio begins; the writer thread fed the
// same packets is the part that captions share with the recording, and it is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "core/captions/recorder_link.hpp"
#include "core/recorder/writer.hpp"
#include "harness.hpp"
#include "recorder/fixture.hpp"
#include "chunks/flac_check.hpp"
#include "support/test_pki.hpp"
#include "support/vendor_server.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

namespace pa = vornu::platform::audio;
namespace sim = vornu::platform::audio::sim;
using testing::CaptionRig;
using testing::CaptionsService;
using testing::kSession;
using testing::VendorScript;
using testing::VendorServer;
using testing::VendorStep;
using namespace std::chrono_literals;

struct Captured {
  std::vector<std::vector<float>> packets;  // interleaved stereo, 48 kHz
  std::vector<std::chrono::nanoseconds> ends;  // from the first packet's start
};

// Six seconds of a noisy microphone, read packet by packet as the capture layer reads it.
const Captured& captured() {
  static const Captured c = [] {
    Captured out;
    auto sys = std::make_shared<sim::SimAudioSystem>(20.0);
    sys->add_endpoint(testing::sim_mic("mic-1", sim::Signal::noise(-20)), true);
    auto en = sys->create_enumerator();
    EXPECT_TRUE(en);
    auto ep = (*en)->default_endpoint(pa::DataFlow::Capture, pa::Role::Console);
    EXPECT_TRUE(ep);
    auto client = (*ep)->activate_audio_client();
    auto format = (*client)->mix_format();
    EXPECT_EQ((*client)->initialize(pa::ShareMode::Shared, pa::stream_flags::event_callback, 0, 0, *format), pa::hr::ok);
    auto event = sys->create_event();
    EXPECT_TRUE(event);
    EXPECT_EQ((*client)->set_event_handle(*event), pa::hr::ok);
    auto cap = (*client)->capture_client();
    EXPECT_EQ((*client)->start(), pa::hr::ok);
    std::optional<std::uint64_t> first_qpc;
    while (out.packets.size() < 600) {
      auto n = (*cap)->next_packet_size();
      EXPECT_TRUE(n);
      if (!n) break;
      if (*n == 0) {
        sys->sleep_for(5ms);
        continue;
      }
      auto v = (*cap)->get_buffer();
      EXPECT_TRUE(v);
      const auto* f = reinterpret_cast<const float*>(v->data);
      out.packets.emplace_back(f, f + std::size_t(v->frames) * format->channels);
      if (!first_qpc) first_qpc = v->qpc_position;
      out.ends.push_back(std::chrono::nanoseconds((v->qpc_position - *first_qpc) * 100) +
                         std::chrono::nanoseconds(1'000'000'000LL * v->frames / format->sample_rate));
      (*cap)->release_buffer(v->frames);
    }
    (*client)->stop();
    return out;
  }();
  return c;
}

// The track's chunk files in order, written by a writer thread fed the captured packets at
// about ten times real time, with half a second of lost audio after two seconds.
std::vector<std::string> write_track(const std::filesystem::path& dir, CaptionAudioSink sink) {
  const MonoTime start = MonoTime{} + std::chrono::hours(5);
  auto cw = ChunkWriter::create(dir, Track::Ours, 1.0, {}, std::move(sink));
  EXPECT_TRUE(cw);
  TrackWriter writer(std::move(*cw), start, make_level_cell(), kSession, Track::Ours, {});
  auto [tx, rx] = WriterChannel::make();
  auto thread = spawn_writer_thread(std::move(rx), std::move(writer));
  EXPECT_TRUE(thread);
  const Captured& c = captured();
  MonoTime at = start;
  for (std::size_t k = 0; k < c.packets.size(); ++k) {
    at = start + c.ends[k] + (k >= 200 ? 500ms : 0ms);
    tx.send(WriterPacket{SampleBuffer(c.packets[k]), 48000, 2, at});
    if (k % 10 == 9) std::this_thread::sleep_for(10ms);
  }
  std::promise<WriterStats> reply;
  tx.send(WriterEnd{[&reply](WriterStats s) { reply.set_value(std::move(s)); }, at});
  thread->join();
  WriterStats stats = reply.get_future().get();
  EXPECT_FALSE(stats.error) << *stats.error;
  EXPECT_GE(stats.gaps, 1u);  // ours, and any the device had while it was read
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir / "ours")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& p : files) out.push_back(testing::read_file(p));
  return out;
}

std::string sid_line(std::string_view rest) { return std::string("session ") + kSession + ": " + std::string(rest); }

TEST(CaptionsAndTheRecording, ChunksAreTheSameWithCaptionsOnOffOrFailing) {
  testing::TempDir tmp;
  const auto plain = write_track(tmp.path / "off", {});
  ASSERT_GE(plain.size(), 6u);

  testing::TestPki pki = testing::make_test_pki();
  auto assemblyai = [](VendorServer& v) {
    return CaptionsService::vendor_token("assemblyai", v.url("/v3/ws?token=tk"));
  };
  struct Case {
    const char* name;
    std::function<void(VendorServer&, CaptionsService&)> arrange;
    std::string ready;     // logged once the side is as the case wants it, before the audio comes
    std::string happened;  // logged while or after the audio streamed
    bool captioned = false;  // a committed caption came back
  } cases[] = {
      {"vendor answering",
       [&](VendorServer& v, CaptionsService& s) {
         VendorScript script;
         script.steps = {VendorStep::text(testing::assemblyai::begin()), VendorStep::after_frames(5),
                         VendorStep::text(testing::assemblyai::turn("all good", true, {{"all", 0, 200}, {"good", 200, 500}}))};
         script.on_final = {VendorStep::text(testing::assemblyai::termination())};
         v.set_script(script);
         s.set_default_token(assemblyai(v));
       },
       "captions ours: Live", "captions closed", true},
      {"vendor refusing the handshake",
       [&](VendorServer& v, CaptionsService& s) {
         VendorScript script;
         script.refuse_status = 503;
         v.set_script(script);
         s.set_default_token(assemblyai(v));
       },
       "handshake HTTP 503", "captions closed"},
      {"vendor dropping the connection mid-stream",
       [&](VendorServer& v, CaptionsService& s) {
         VendorScript script;
         script.steps = {VendorStep::text(testing::assemblyai::begin()), VendorStep::after_frames(8), VendorStep::drop()};
         v.set_script(script);
         s.set_default_token(assemblyai(v));
       },
       "captions ours: Live", "keepalives on this socket, Lost)"},
      {"token refused",
       [&](VendorServer&, CaptionsService& s) { s.set_default_token(CaptionsService::refusal(403, "forbidden")); },
       "captions off for this recording", "captions closed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    CaptionRig rig;  // the service's caption answers
    VendorServer vendor(pki);
    c.arrange(vendor, rig.service);
    auto link = make_recorder_captions({&rig.runtime, rig.client, rig.app_config, std::nullopt, pki.ca_file.string()});
    Track ours[] = {Track::Ours};
    link->caption_entry_get_or_create(kSession, ours, {});
    auto sink = link->caption_audio_sink(kSession, Track::Ours);
    ASSERT_TRUE(sink);
    link->captions_open(kSession);
    ASSERT_TRUE(eventually([&] { return logs.contains(c.ready); }, 10s));
    auto chunks = write_track(tmp.path / c.name, std::move(sink));
    auto closed = link->captions_close(kSession);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(eventually([&] { return logs.contains(c.happened) && logs.contains("captions closed"); }, 15s));
    bool caption = false;
    for (auto& e : captions_since(*link->hub(), 0)) caption = caption || e.kind == CaptionEvent::Kind::Committed;
    EXPECT_EQ(caption, c.captioned);
    ASSERT_EQ(chunks.size(), plain.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_TRUE(chunks[i] == plain[i]) << "chunk " << i;
  }
}

}  // namespace
}  // namespace vornu::captions

// The simulated audio system itself: its JSON description, WAV signals and packet clock.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "capture/windows/mic_meter.hpp"
#include "capture/windows/capture_loop.hpp"
#include "capture/windows/audio_platform.hpp"
#include "fixture.hpp"

namespace vornu::testing {
namespace {

TEST(SimJsonTest, DescribesDevicesProcessesSessionsAndAScript) {
  auto j = nlohmann::json::parse(R"({
    "speed": 20, "ownPid": 7,
    "endpoints": [
      {"id": "mic", "name": "USB Microphone", "flow": "capture", "default": true,
       "format": {"tag": "pcm", "channels": 1, "rate": 16000, "bits": 16}},
      {"id": "spk", "name": "Speakers", "flow": "render", "default": true},
      {"id": "old", "name": "Old", "flow": "render", "state": "disabled"}
    ],
    "processLoopback": {"available": false},
    "processes": [{"exe": "Zoom.exe", "pid": 20, "parent": 4}],
    "sessions": [{"endpoint": "mic", "pid": 20}],
    "script": [{"at": 0.5, "do": "setDefault", "flow": "render", "endpoint": ""}]
  })");
  auto sys = sim::SimAudioSystem::from_json(j);
  ASSERT_TRUE(sys) << sys.error();
  std::shared_ptr<pa::AudioSystem> audio = *sys;
  EXPECT_EQ(audio->current_process_id(), 7u);
  auto mics = capture::list_mic_devices(audio);
  ASSERT_TRUE(mics);
  EXPECT_EQ(*mics, (std::vector<capture::DeviceEntry>{{"mic", "USB Microphone", true}}));
  EXPECT_EQ(capture::list_output_devices(audio)->size(), 1u);
  EXPECT_EQ(capture::make_audio_platform(audio)->system_audio_mode(), "endpoint-loopback");
  ASSERT_TRUE(eventually([&] { return capture::default_output_name(audio) == std::expected<std::string, std::string>(""); }));

  EXPECT_FALSE(sim::SimAudioSystem::from_json(nlohmann::json::parse(R"({"script": [{"do": "explode"}]})")));
  EXPECT_FALSE(sim::SimAudioSystem::from_json(nlohmann::json::parse(R"({"endpoints": [{"flow": "render"}]})")));
}

TEST(SimSignalTest, WavFilesPlayLooped) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("vornu-sim-test-{}.wav", ::getpid());
  {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4); u32(36 + 8); f.write("WAVE", 4);
    f.write("fmt ", 4); u32(16); u16(1); u16(1); u32(48000); u32(96000); u16(2); u16(16);
    f.write("data", 4); u32(8); u16(16384); u16(0xC000); u16(0); u16(32767);
  }
  auto s = sim::Signal::wav_file(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->samples.size(), 4u);
  EXPECT_FLOAT_EQ(s->samples[0], 0.5f);
  EXPECT_FLOAT_EQ(s->samples[1], -0.5f);
  EXPECT_FALSE(sim::Signal::wav_file("/nonexistent.wav"));
}

// Opening a stream on a device that plays a long WAV file must not keep every other stream's
// reads waiting: the stream shares the decoded signal rather than copying it under the system's
// one lock. Measured as the longest hold of that lock in its holder's CPU time, which bounds how
// long any read waited for it and which a loaded machine's scheduling cannot inflate (a copy of
// these 240 s took 0.25 to 0.54 s).
TEST(SimSignalTest, OpeningASourceOnALongWavKeepsOtherReadsWaitingUnder20ms) {
  constexpr std::uint32_t rate = 48000, seconds = 240;
  constexpr std::size_t samples = std::size_t(rate) * seconds * 2;
  auto path = std::filesystem::temp_directory_path() / fmt::format("vornu-sim-long-{}.wav", ::getpid());
  {
    std::vector<std::int16_t> pcm(samples);
    for (std::size_t i = 0; i < samples; ++i) pcm[i] = std::int16_t((i * 7919) % 20000 - 10000);
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data_len = std::uint32_t(samples * 2);
    f.write("RIFF", 4); u32(36 + data_len); f.write("WAVE", 4);
    f.write("fmt ", 4); u32(16); u16(1); u16(2); u32(rate); u32(rate * 4); u16(4); u16(16);
    f.write("data", 4); u32(data_len);
    f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(data_len));
  }
  auto wav = sim::Signal::wav_file(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_EQ(wav->samples.size(), samples);
  const std::vector<float> opening(wav->samples.begin(), wav->samples.begin() + 960);

  auto sys = std::make_shared<sim::SimAudioSystem>(test_speed);
  sys->add_endpoint(mic("mic-1"), true);
  auto speakers = output("out-1");
  speakers.signal = std::move(*wav);
  sys->add_endpoint(std::move(speakers), true);
  auto platform = capture::make_audio_platform(sys);
  auto mic_sink = std::make_shared<RecordingSink>();
  auto ours = platform->open_source(Track::Ours, false);
  ASSERT_TRUE(ours->start_capture(mic_sink, std::make_shared<RecordingEvents>()));
  ASSERT_TRUE(eventually([&] { return mic_sink->count() >= 5; }));

  (void)sys->longest_lock_hold();  // from here on
  auto theirs_sink = std::make_shared<RecordingSink>();
  theirs_sink->keep(true);
  auto theirs = platform->open_source(Track::Theirs, true);
  ASSERT_TRUE(theirs->start_capture(theirs_sink, std::make_shared<RecordingEvents>()));
  const int mic_then = mic_sink->count();
  ASSERT_TRUE(eventually([&] { return theirs_sink->count() >= 5 && mic_sink->count() >= mic_then + 5; }));
  const auto longest = sys->longest_lock_hold();
  theirs->stop_capture();
  ours->stop_capture();
  EXPECT_LT(longest, 20ms) << std::chrono::duration<double, std::milli>(longest).count() << " ms";
  auto kept = theirs_sink->kept();
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(kept[0] == opening);  // the shared signal plays from its start
}

// What a device hears changes at the simulated instant of the change: a packet captured before
// it keeps the old signal however late it is read, and one captured after has the new one.
TEST(SimSignalTest, AChangeOfSignalHoldsFromItsInstantNotFromTheRead) {
  // Real time: the unread packets stay within the device's one second on a loaded machine.
  auto sys = std::make_shared<sim::SimAudioSystem>(1.0);
  auto m = mic("mic");
  m.signal = sim::Signal::looped({0.25f}, 1);
  sys->add_endpoint(m, true);
  auto stream = capture::open_stream(*sys, capture::SourceKind::Microphone, std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  sys->sleep_for(300ms);  // nothing read meanwhile
  const MonoTime before = sys->now();
  sys->set_signal("mic", sim::Signal::looped({-0.5f}, 1));
  const MonoTime after = sys->now();
  sys->sleep_for(100ms);
  struct Seen {
    MonoTime captured;
    float first;
  };
  std::vector<Seen> seen;
  auto sink = make_packet_sink([&](AudioPacket p, MonoTime) {
    ASSERT_TRUE(p.captured_at);
    seen.push_back({*p.captured_at, p.samples[0]});
  });
  capture::DrainState drain;
  ASSERT_TRUE(capture::drain_stream(*sys, *stream, *sink, drain));
  capture::close_stream(*stream);
  int old_seen = 0, new_seen = 0;
  for (auto& s : seen) {
    if (s.captured < before) {
      EXPECT_EQ(s.first, 0.25f);
      ++old_seen;
    } else if (s.captured >= after) {
      EXPECT_EQ(s.first, -0.5f);
      ++new_seen;
    }
  }
  EXPECT_GE(old_seen, 1);
  EXPECT_GE(new_seen, 1);
}

// A device that was paused, or that lost a span of its capture, never delivers what it would
// have captured within it, however seldom its reader looked meanwhile; what it captured before
// and after comes, placed on its own clock.
TEST(SimClockTest, APauseAndALossTakeExactlyTheirSpanOfTheDevicesClock) {
  // Real time: the unread packets stay within the device's one second on a loaded machine.
  auto sys = std::make_shared<sim::SimAudioSystem>(1.0);
  sys->add_endpoint(mic("mic"), true);
  auto stream = capture::open_stream(*sys, capture::SourceKind::Microphone, std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  struct Seen {
    MonoTime captured;
    std::uint32_t flags;
  };
  std::vector<Seen> seen;
  auto drain = [&] {
    for (;;) {
      auto n = stream->capture->next_packet_size();
      ASSERT_TRUE(n);
      if (*n == 0) return;
      auto p = stream->capture->get_buffer();
      ASSERT_TRUE(p);
      seen.push_back({sys->qpc_instant(p->qpc_position), p->flags});
      ASSERT_FALSE(stream->capture->release_buffer(p->frames).failed());
    }
  };
  // Nothing is read while the device is paused.
  sys->sleep_for(100ms);
  const MonoTime pause_before = sys->now();
  sys->set_paused("mic", true);
  const MonoTime pause_after = sys->now();
  sys->sleep_for(150ms);
  const MonoTime resume_before = sys->now();
  sys->set_paused("mic", false);
  const MonoTime resume_after = sys->now();
  sys->sleep_for(50ms);
  drain();
  const std::size_t after_pause = seen.size();
  // A loss declared ahead: 150 ms of the device's clock, whenever anything looks.
  const MonoTime lost_from = sys->now() + 100ms;
  sys->lose_capture("mic", lost_from, 150ms);
  sys->sleep_for(350ms);
  drain();
  capture::close_stream(*stream);

  ASSERT_GT(after_pause, 0u);
  ASSERT_GT(seen.size(), after_pause);
  std::vector<std::pair<MonoTime, MonoTime>> jumps;  // from one packet's instant to the next's
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].captured >= pause_after && seen[i].captured < resume_before);
    EXPECT_FALSE(seen[i].captured >= lost_from && seen[i].captured < lost_from + 150ms);
    if (seen[i].captured - seen[i - 1].captured != 10ms) {
      jumps.emplace_back(seen[i - 1].captured, seen[i].captured);
      // Only the packet after the loss says so; a pause is not a discontinuity.
      EXPECT_EQ((seen[i].flags & pa::buffer_flags::data_discontinuity) != 0, seen[i].captured > lost_from) << i;
    } else {
      EXPECT_EQ(seen[i].flags & pa::buffer_flags::data_discontinuity, 0u) << i;
    }
  }
  ASSERT_EQ(jumps.size(), 2u);
  // Across the pause: what the device captured up to the pause and from the resume on, to the packet.
  EXPECT_GE(jumps[0].first + 10ms, pause_before);
  EXPECT_LT(jumps[0].first, pause_after);
  EXPECT_GE(jumps[0].second, resume_before);
  EXPECT_LT(jumps[0].second, resume_after + 10ms);
  // Across the loss: its fifteen packets, exactly.
  EXPECT_EQ(jumps[1].second - jumps[1].first, 160ms);
  EXPECT_LT(jumps[1].first, lost_from);
  EXPECT_GE(jumps[1].second, lost_from + 150ms);
}

TEST(SimClockTest, PacketsFollowTheSimulatedClock) {
  auto sys = std::make_shared<sim::SimAudioSystem>(test_speed);
  auto m = mic("mic");
  m.signal = sim::Signal::looped({0.25f, -0.25f}, 1);
  sys->add_endpoint(m, true);
  auto platform = capture::make_audio_platform(sys);
  auto src = platform->open_source(Track::Ours, false);
  auto sink = std::make_shared<RecordingSink>();
  sink->keep(true);
  // Read before the start: a slow start must not count packets made during it as early ones.
  auto began = sys->now();
  ASSERT_TRUE(src->start_capture(sink, std::make_shared<RecordingEvents>()));
  ASSERT_TRUE(eventually([&] { return sink->count() >= 100; }));
  auto elapsed = sys->now() - began;
  src->stop_capture();
  EXPECT_GE(elapsed, 900ms);  // 100 packets of 10 ms cannot come sooner
  auto kept = sink->kept();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0].size(), 480u);
  EXPECT_EQ(kept[0][0], 0.25f);
  EXPECT_EQ(kept[0][1], -0.25f);
}

// A looped signal plays on across its end, sample for sample, whether a packet is handed out
// where it lies in the signal (the stream's own layout) or is made (another layout, or a packet
// that straddles the end).
TEST(SimSignalTest, ALoopedSignalPlaysOnAcrossItsEnd) {
  struct Case {
    std::uint16_t signal_channels, stream_channels;
  };
  for (auto c : {Case{2, 2}, Case{1, 2}, Case{2, 1}}) {
    SCOPED_TRACE(fmt::format("signal {} ch, stream {} ch", c.signal_channels, c.stream_channels));
    constexpr std::size_t loop_frames = 700;  // not a whole number of 480-frame packets
    std::vector<float> loop(loop_frames * c.signal_channels);
    for (std::size_t i = 0; i < loop.size(); ++i) loop[i] = float(i + 1) / 4096.0f;
    // Slow enough that the drain never falls a second behind, which would skip packets.
    auto sys = std::make_shared<sim::SimAudioSystem>(2.0);
    auto m = mic("mic", "Microphone", c.stream_channels);
    m.signal = sim::Signal::looped(loop, c.signal_channels);
    sys->add_endpoint(m, true);
    auto stream = capture::open_stream(*sys, capture::SourceKind::Microphone, std::nullopt, std::nullopt);
    ASSERT_TRUE(stream);
    sys->sleep_for(500ms);
    RecordingSink sink;
    sink.keep(true);
    capture::DrainState drain;
    ASSERT_TRUE(capture::drain_stream(*sys, *stream, sink, drain));
    capture::close_stream(*stream);
    ASSERT_EQ(stream->stats.discontinuities, 0u);
    std::vector<float> heard;
    for (auto& packet : sink.kept()) heard.insert(heard.end(), packet.begin(), packet.end());
    ASSERT_GE(heard.size(), 3 * loop_frames * c.stream_channels);
    for (std::size_t i = 0; i < heard.size(); ++i) {
      const std::size_t frame = i / c.stream_channels % loop_frames, channel = i % c.stream_channels;
      ASSERT_EQ(heard[i], loop[frame * c.signal_channels + channel % c.signal_channels]) << "sample " << i;
    }
  }
}

TEST(SimClockTest, AReaderMoreThanASecondBehindSeesADiscontinuity) {
  auto sys = std::make_shared<sim::SimAudioSystem>(test_speed);
  sys->add_endpoint(mic("mic"), true);
  auto stream = capture::open_stream(*sys, capture::SourceKind::Microphone, std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  sys->sleep_for(1500ms);
  RecordingSink sink;
  capture::DrainState drain;
  ASSERT_TRUE(capture::drain_stream(*sys, *stream, sink, drain));
  // A slow drain on a loaded machine may fall behind once more.
  EXPECT_GE(stream->stats.discontinuities, 1u);
  EXPECT_GE(stream->stats.packets, 100u);  // one second is kept, and more arrive meanwhile
  capture::close_stream(*stream);
}

}  // namespace
}  // namespace vornu::testing

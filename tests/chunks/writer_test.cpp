#include "core/recorder/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "chunks/flac_check.hpp"
#include "core/base/fs.hpp"
#include "support/log_capture.hpp"

namespace vornu {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const MonoTime t0 = MonoTime{} + 1000s;

MonoTime at_seconds(double s) {
  return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

class FakeRecorder final : public WriterFailureReport {
 public:
  void writer_failed(const std::string& session_id, Track track, const std::string& text) override {
    std::lock_guard lock(m);
    reports.push_back(session_id + "|" + std::string(track_word(track)) + "|" + text);
  }
  std::mutex m;
  std::vector<std::string> reports;
};

// Everything the chunk writer handed to captions: the 16 kHz stream with its fill marks.
struct Stream {
  std::vector<std::int16_t> samples;
  std::vector<bool> fill;
  std::vector<std::uint32_t> chunks;
};

struct Harness {
  TempDir tmp;
  Stream stream;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  LevelCell level = make_level_cell();
  std::optional<TrackWriter> writer;

  explicit Harness(double chunk_seconds = 30.0) {
    auto cw = ChunkWriter::create(
        tmp.path, Track::Ours, chunk_seconds, [this](std::uint32_t i, const stdfs::path&) { stream.chunks.push_back(i); },
        [this](std::span<const std::int16_t> s, double start, bool fill) {
          EXPECT_EQ(start, static_cast<double>(stream.samples.size()) / 16000.0);
          stream.samples.insert(stream.samples.end(), s.begin(), s.end());
          stream.fill.insert(stream.fill.end(), s.size(), fill);
        });
    EXPECT_TRUE(cw);
    writer.emplace(std::move(*cw), t0, level, "S", Track::Ours, recorder);
  }
  ChunkWriter& chunk_writer() { return const_cast<ChunkWriter&>(writer->chunk_writer()); }
  stdfs::path dir() const { return tmp.path / "ours"; }
};

// `frames` frames of a tone on every channel, read at `end` seconds after the session start.
WriterPacket tone(std::uint32_t rate, std::uint16_t channels, std::size_t frames, double end, float amp = 0.5f,
                  std::size_t phase = 0) {
  WriterPacket p;
  p.rate = rate;
  p.channels = channels;
  p.at = at_seconds(end);
  p.samples.resize(frames * channels);
  float* out = p.samples.data();
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      out[i * channels + c] =
          amp * static_cast<float>(std::sin(2 * 3.141592653589793 * 440.0 * static_cast<double>(phase + i) / rate));
  return p;
}

// Feeds `seconds` of 10 ms packets starting at `from` seconds of the session; returns the end.
double feed(TrackWriter& w, std::uint32_t rate, std::uint16_t channels, double from, double seconds) {
  const std::size_t per = rate / 100;
  const int count = static_cast<int>(std::lround(seconds * 100));
  for (int k = 0; k < count; ++k) w.on_packet(tone(rate, channels, per, from + (k + 1) * 0.01, 0.5f, k * per));
  return from + count * 0.01;
}

std::uint64_t outputs_for(std::uint64_t inputs, std::uint64_t up, std::uint64_t down) {
  return (inputs * up + down - 1) / down;
}

TEST(Writer, FirstPacketLateStartsWithUncountedSilence) {
  Harness h;
  double end = feed(*h.writer, 48000, 2, 2.0, 1.0);  // first packet read at 2.01 s
  WriterStats s = h.writer->on_end(at_seconds(end));
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.gap_seconds, 0.0);
  EXPECT_EQ(s.frames, outputs_for(96000 + 48000, 1, 3));
  ASSERT_EQ(h.stream.samples.size(), s.frames);
  // 2 s of silence: exactly zero until the filter's window reaches the first audio.
  for (std::size_t i = 0; i < 32000 - 36; ++i) ASSERT_EQ(h.stream.samples[i], 0) << i;
  EXPECT_TRUE(h.stream.fill[0]);
  EXPECT_FALSE(h.stream.fill.back());
  EXPECT_NE(h.stream.samples[32010], 0);
  EXPECT_EQ(s.chunks, 1u);
  EXPECT_EQ(s.seconds, 3.0);
}

// Placement of a packet after the track's audio so far: a gap above 0.1 s and below 600 s is
// filled with silence through the resampler; from 600 s on it is skipped.
TEST(Writer, GapsAreFilledOrSkipped) {
  struct Case {
    double gap;
    bool filled, skipped;
  } cases[] = {{0.05, false, false}, {0.0999, false, false}, {0.1001, true, false}, {5.0, true, false},
               {599.0, true, false}, {600.0, false, true},   {1000.0, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    Harness h;
    // 8 kHz mono keeps the long cases quick: 100 ms packets.
    h.writer->on_packet(tone(8000, 1, 800, 0.1));
    h.writer->on_packet(tone(8000, 1, 800, 0.1 + c.gap + 0.1));
    double end = 0.1 + c.gap + 0.1;
    WriterStats s = h.writer->on_end(at_seconds(end));
    std::uint64_t fill = c.filled ? static_cast<std::uint64_t>(std::llround(c.gap * 8000)) : 0;
    EXPECT_EQ(s.gaps, c.filled ? 1u : 0u);
    if (c.filled) EXPECT_NEAR(s.gap_seconds, c.gap, 1e-9); else EXPECT_EQ(s.gap_seconds, 0.0);
    if (c.skipped) EXPECT_NEAR(s.skipped_seconds, c.gap, 1e-9); else EXPECT_EQ(s.skipped_seconds, 0.0);
    EXPECT_EQ(s.frames, outputs_for(1600 + fill, 2, 1));
    EXPECT_EQ(s.packets, 2u);
    // A skipped gap still moves the track's clock, so the stop adds no silence; a small one does not.
    EXPECT_NEAR(h.chunk_writer().cursor, c.filled || c.skipped ? end : 0.2, 0.5 / 8000);
  }
}

TEST(Writer, StopPadsTheTrackToTheStopInstant) {
  Harness h;
  double end = feed(*h.writer, 16000, 1, 0.0, 1.0);
  WriterStats s = h.writer->on_end(at_seconds(end + 2.5));
  EXPECT_EQ(s.gaps, 1u);
  EXPECT_NEAR(s.gap_seconds, 2.5, 1e-9);
  EXPECT_EQ(s.frames, 16000u + 40000u);
  EXPECT_FALSE(h.stream.fill[8000]);
  EXPECT_TRUE(h.stream.fill[16000 + 20000]);
}

TEST(Writer, PacketsBeforeTheSessionStartCountAsElapsedZero) {
  Harness h;
  h.writer->on_packet(tone(16000, 1, 160, -5.0));
  h.writer->on_packet(tone(16000, 1, 160, -4.0));
  WriterStats s = h.writer->on_end(at_seconds(0.0));
  EXPECT_EQ(s.frames, 320u);
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.skipped_seconds, 0.0);
}

// A capture thread that gets the processor late reads the device's packets late and then in a
// burst, yet the device lost nothing: each packet keeps the instant the device captured it at
// and goes where it was captured. Only a gap in the device's own instants is a gap in the track;
// a packet without a device instant is placed by its read, as before.
TEST(Writer, PacketsArePlacedByTheirCaptureInstantNotByTheirRead) {
  constexpr int packets = 300;  // 3 s of 10 ms stereo packets at 48 kHz
  constexpr int trouble_from = 100;  // at 1.5 s into the session
  struct Run {
    double read_stall = 0.0;   // the reader is held up this long before packet `trouble_from`
    double device_gap = 0.0;   // the device loses this much before packet `trouble_from`
    bool device_instants = true;
  };
  struct Result {
    WriterStats stats;
    Stream stream;
    std::vector<std::string> files;
  };
  auto record = [](const Run& r) {
    Harness h(1.0);
    const double held_until = 0.5 + (trouble_from + 1) * 0.01 + r.read_stall;
    for (int k = 0; k < packets; ++k) {
      WriterPacket p = tone(48000, 2, 480, 0.0, 0.5f, static_cast<std::size_t>(k) * 480);
      double captured = 0.5 + k * 0.01 + (k >= trouble_from ? r.device_gap : 0.0);
      double read = captured + 0.012;
      if (k >= trouble_from) read = std::max(read, held_until);  // the backlog comes at once
      p.at = at_seconds(read);
      if (r.device_instants) p.captured_at = at_seconds(captured);
      h.writer->on_packet(p);
    }
    Result out;
    out.stats = h.writer->on_end(at_seconds(0.5 + packets * 0.01 + r.device_gap + 0.02));
    out.stream = h.stream;
    std::vector<stdfs::path> paths;
    for (auto& e : stdfs::directory_iterator(h.dir())) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      out.files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  };

  const Result steady = record({});
  EXPECT_EQ(steady.stats.gaps, 0u);
  EXPECT_EQ(steady.stats.frames, 8000u + 48000u);  // 0.5 s of leading silence, then the audio
  ASSERT_EQ(steady.files.size(), 4u);

  // Held up 150 ms: nothing inserted, nothing moved; the same chunk files.
  const Result stalled = record({.read_stall = 0.150});
  EXPECT_EQ(stalled.stats.gaps, 0u);
  EXPECT_EQ(stalled.stats.gap_seconds, 0.0);
  EXPECT_EQ(stalled.stats.frames, steady.stats.frames);
  EXPECT_TRUE(stalled.stream.samples == steady.stream.samples);
  EXPECT_TRUE(stalled.files == steady.files);

  // 150 ms the device did not capture: filled with 150 ms of silence where it was lost.
  const Result lost = record({.device_gap = 0.150});
  EXPECT_EQ(lost.stats.gaps, 1u);
  EXPECT_NEAR(lost.stats.gap_seconds, 0.150, 1e-9);
  EXPECT_EQ(lost.stats.frames, steady.stats.frames + 2400u);
  const std::size_t lost_at = 8000 + trouble_from * 160;
  ASSERT_GT(lost.stream.fill.size(), lost_at + 2400 + 40);
  // (The resampler's window holds the last outputs before a fill back until the fill comes.)
  EXPECT_FALSE(lost.stream.fill[lost_at - 40]);
  EXPECT_TRUE(lost.stream.fill[lost_at]);
  EXPECT_TRUE(lost.stream.fill[lost_at + 2400 - 40]);
  EXPECT_FALSE(lost.stream.fill[lost_at + 2400 + 40]);
  // Before the loss both tracks are the same sample for sample; after it, the same audio 150 ms on.
  EXPECT_TRUE(std::equal(steady.stream.samples.begin(), steady.stream.samples.begin() + lost_at - 40,
                         lost.stream.samples.begin()));
  EXPECT_TRUE(std::equal(steady.stream.samples.begin() + lost_at + 40, steady.stream.samples.end(),
                         lost.stream.samples.begin() + lost_at + 2400 + 40));

  // Without device instants the read is all there is: the stall becomes a gap.
  const Result unstamped = record({.read_stall = 0.150, .device_instants = false});
  EXPECT_EQ(unstamped.stats.gaps, 1u);
  EXPECT_NEAR(unstamped.stats.gap_seconds, 0.150, 0.005);
}

TEST(Writer, MalformedPacketsAreIgnoredOrRejectedWithoutStoppingTheTrack) {
  Harness h;
  struct Case {
    std::size_t samples;
    std::uint16_t channels;
  } cases[] = {{961, 2}, {0, 2}, {480, 0}, {1, 2}, {0, 1}};
  for (const auto& c : cases) {
    WriterPacket p;
    p.rate = 48000;
    p.channels = c.channels;
    p.samples = SampleBuffer(std::vector<float>(c.samples, 0.1f));
    p.at = at_seconds(0.01);
    h.writer->on_packet(p);
  }
  EXPECT_FALSE(h.writer->failed());
  WriterStats s = h.writer->on_end(at_seconds(1.0));
  EXPECT_EQ(s.packets, 5u);
  EXPECT_EQ(s.rejected, 1u);  // only the 961 stereo samples
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.chunks, 0u);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(stdfs::is_empty(h.dir()));
}

TEST(Writer, SampleRateLimits) {
  struct Case {
    std::uint32_t rate;
    bool accepted;
  } cases[] = {{8000, true}, {384000, true}, {7999, false}, {384001, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    testing::LogCapture logs;
    Harness h;
    feed(*h.writer, 16000, 1, 0.0, 0.5);  // some audio at a good rate first
    WriterPacket odd = tone(8000, 1, 100, 0.5);
    odd.rate = c.rate;
    h.writer->on_packet(odd);
    feed(*h.writer, 16000, 1, 0.6, 0.5);
    WriterStats s = h.writer->on_end(at_seconds(1.1));
    EXPECT_EQ(h.writer->failed(), !c.accepted);
    if (c.accepted) {
      EXPECT_FALSE(s.error);
      EXPECT_EQ(s.format_changes, 2u);
      EXPECT_TRUE(h.recorder->reports.empty());
      continue;
    }
    const std::string rate_text = fmt::format("unsupported sample rate: {} Hz", c.rate);
    EXPECT_EQ(s.error, rate_text);
    EXPECT_EQ(s.rejected, 1u);
    // The packets after the failure are not even counted.
    EXPECT_EQ(s.packets, 51u);
    EXPECT_EQ(s.format_changes, 0u);
    ASSERT_EQ(h.recorder->reports.size(), 1u);
    EXPECT_EQ(h.recorder->reports[0], "S|ours|unsupported audio format: " + rate_text);
    EXPECT_TRUE(logs.contains("session S: ours: unsupported audio format: " + rate_text, "vornu_core::recorder"));
    // The earlier audio is still drained and written; nothing is padded to the stop.
    EXPECT_EQ(s.chunks, 1u);
    EXPECT_EQ(s.frames, 8000u);
  }
}

// A rate change flushes the old resampler into the stream and continues with a new one at
// once: the stream is exactly both resamplers' outputs one after the other.
TEST(Writer, RateChangeContinuesWithoutASeam) {
  Harness h;
  double end = feed(*h.writer, 48000, 2, 0.0, 0.5);
  end = feed(*h.writer, 44100, 2, end, 0.5);
  end = feed(*h.writer, 44100, 1, end, 0.3);  // channel count alone: no format change
  WriterStats s = h.writer->on_end(at_seconds(end));
  EXPECT_EQ(s.format_changes, 1u);
  EXPECT_EQ(s.gaps, 0u);

  std::vector<float> expect;
  Resampler a(48000), b(44100);
  for (int k = 0; k < 50; ++k) {
    auto p = tone(48000, 2, 480, 0, 0.5f, k * 480);
    std::vector<float> mono(480);
    for (int i = 0; i < 480; ++i) mono[i] = (p.samples[2 * i] + p.samples[2 * i + 1]) / 2.0f;
    a.process(mono, expect);
  }
  a.flush(expect);
  for (int k = 0; k < 80; ++k) {
    std::uint16_t ch = k < 50 ? 2 : 1;
    auto p = tone(44100, ch, 441, 0, 0.5f, k * 441);
    std::vector<float> mono(441);
    for (int i = 0; i < 441; ++i) mono[i] = ch == 2 ? (p.samples[2 * i] + p.samples[2 * i + 1]) / 2.0f : p.samples[i];
    b.process(mono, expect);
  }
  b.flush(expect);
  ASSERT_EQ(h.stream.samples.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(h.stream.samples[i], float_to_pcm16(expect[i])) << i;
  auto d = testing::decode_flac_file(h.dir() / "00000.flac");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.samples, h.stream.samples);
}

TEST(Writer, TenSampleTrackBecomesASixteenSampleChunk) {
  Harness h;
  h.writer->on_packet(tone(16000, 1, 10, 10.0 / 16000));
  WriterStats s = h.writer->on_end(at_seconds(10.0 / 16000));
  EXPECT_EQ(s.frames, 16u);
  EXPECT_EQ(s.chunks, 1u);
  auto d = testing::decode_flac_file(h.dir() / "00000.flac");
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.samples.size(), 16u);
  EXPECT_EQ(std::vector<std::int16_t>(d.samples.begin() + 10, d.samples.end()), std::vector<std::int16_t>(6, 0));
}

TEST(Writer, TrackWithoutAudioWritesNothing) {
  Harness h;
  WriterStats s = h.writer->on_end(at_seconds(30.0));
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.chunks, 0u);
  EXPECT_EQ(s.expected_chunks, 0u);
  EXPECT_EQ(s.level_db, -90.0f);
  EXPECT_TRUE(stdfs::is_empty(h.dir()));
}

TEST(Writer, ChunkWriteFailureStopsTheTrackButTheStopStillWritesAndReports) {
  testing::LogCapture logs;
  Harness h(1.0);  // 16,000-sample chunks
  h.chunk_writer().file_writer = [](const stdfs::path&, std::string_view) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  };
  feed(*h.writer, 48000, 2, 0.0, 1.5);
  ASSERT_TRUE(h.writer->failed());
  const std::string text = "cannot write chunk 0: No space left on device";
  ASSERT_EQ(h.recorder->reports, std::vector<std::string>{"S|ours|" + text});
  EXPECT_EQ(logs.count("session S: ours: " + text), 1u);
  float level_at_failure = h.level->load();
  const std::uint64_t packets_at_failure = h.chunk_writer().packets;
  EXPECT_LT(packets_at_failure, 150u);

  // The disk has room again for the stop's last chunk, which reuses the number.
  h.chunk_writer().file_writer = [](const stdfs::path& p, std::string_view b) { return fs::write_file_synced(p, b); };
  h.writer->on_packet(tone(48000, 2, 480, 1.6, 0.0f));
  WriterStats s = h.writer->on_end(at_seconds(100.0));
  EXPECT_EQ(s.packets, packets_at_failure);
  EXPECT_EQ(s.error, text);
  EXPECT_EQ(s.chunks, 1u);
  EXPECT_EQ(s.gaps, 0u);  // no padding to the stop after a failure
  EXPECT_EQ(h.level->load(), level_at_failure);
  EXPECT_EQ(h.recorder->reports.size(), 1u);
  EXPECT_TRUE(stdfs::exists(h.dir() / "00000.flac"));
  EXPECT_FALSE(stdfs::exists(h.dir() / "00001.flac"));
  EXPECT_FALSE(stdfs::exists(h.dir() / "00000.flac.part"));
}

TEST(Writer, FailureAtTheStopIsLoggedButNotReported) {
  testing::LogCapture logs;
  Harness h;
  feed(*h.writer, 16000, 1, 0.0, 0.2);
  h.chunk_writer().file_writer = [](const stdfs::path&, std::string_view) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  WriterStats s = h.writer->on_end(at_seconds(0.2));
  EXPECT_EQ(s.error, "cannot write chunk 0: Input/output error");
  EXPECT_EQ(s.chunks, 0u);
  EXPECT_TRUE(h.recorder->reports.empty());
  EXPECT_TRUE(logs.contains("session S: ours: cannot write chunk 0: Input/output error"));
}

// A callback that throws (or memory running out) stops the track like a write failure instead
// of ending the thread without statistics.
TEST(Writer, ExceptionInsideThePathIsAFailureOfTheTrack) {
  testing::LogCapture logs;
  Harness h;
  int calls = 0;
  h.chunk_writer().on_samples = [&](std::span<const std::int16_t>, double, bool) {
    if (++calls == 3) throw std::runtime_error("boom");
  };
  feed(*h.writer, 16000, 1, 0.0, 0.1);
  EXPECT_TRUE(h.writer->failed());
  EXPECT_EQ(h.recorder->reports, std::vector<std::string>{"S|ours|cannot write chunk 0: boom"});
  EXPECT_TRUE(logs.contains("session S: ours: cannot write chunk 0: boom"));
  WriterStats s = h.writer->on_end(at_seconds(0.1));
  EXPECT_EQ(s.packets, 3u);
  EXPECT_EQ(s.error, "cannot write chunk 0: boom");
}

TEST(Writer, LevelOfTheLastAcceptedPacket) {
  Harness h;
  h.writer->on_packet(tone(48000, 2, 4800, 0.1, 0.5f));
  EXPECT_NEAR(h.level->load(), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.01);
  h.writer->on_packet(tone(48000, 2, 480, 0.11, 0.0f));
  EXPECT_EQ(h.level->load(), -90.0f);
  h.writer->on_packet(tone(48000, 1, 480, 0.12, 1e-6f));
  EXPECT_EQ(h.level->load(), -90.0f);  // about -123 dB, raised to the floor
  WriterStats s = h.writer->on_end(at_seconds(0.12));
  EXPECT_EQ(s.level_db, -90.0f);
}

TEST(Writer, StatsText) {
  WriterStats s;
  s.packets = 12;
  s.format_changes = 1;
  s.rejected = 2;
  s.gaps = 3;
  s.gap_seconds = 1.005;
  s.skipped_seconds = 700.4;
  s.frames = 16000;
  s.chunks = 4;
  s.level_db = -23.456f;
  EXPECT_EQ(s.text(), "in=12 formatChanges=1 rejected=2 gaps=3/1.00s skipped=700s frames=16000 chunks=4 level=-23.5 err=-");
  s.error = "cannot write chunk 0: x";
  EXPECT_EQ(s.text(), "in=12 formatChanges=1 rejected=2 gaps=3/1.00s skipped=700s frames=16000 chunks=4 level=-23.5 "
                      "err=cannot write chunk 0: x");
}

TEST(WriterThread, RunsUntilEndAndReplies) {
  Harness h;
  auto [tx, rx] = WriterChannel::make();
  auto thread = spawn_writer_thread(std::move(rx), std::move(*h.writer));
  ASSERT_TRUE(thread);
  auto pool = SamplePool::create();
  std::set<const float*> sent;
  for (int k = 0; k < 100; ++k) {
    WriterPacket p = tone(48000, 2, 480, (k + 1) * 0.01, 0.5f, k * 480);
    SampleBuffer buf = pool->take(960);
    sent.insert(buf.data());
    std::copy(p.samples.begin(), p.samples.end(), buf.data());
    p.samples = std::move(buf);
    ASSERT_TRUE(tx.send(std::move(p)));
  }
  std::promise<WriterStats> reply;
  ASSERT_TRUE(tx.send(WriterEnd{[&reply](WriterStats s) { reply.set_value(std::move(s)); }, at_seconds(1.0)}));
  thread->join();
  WriterStats s = reply.get_future().get();
  EXPECT_EQ(s.packets, 100u);
  EXPECT_EQ(s.frames, 16000u);
  EXPECT_EQ(s.chunks, 1u);
  EXPECT_EQ(s.track, Track::Ours);
  EXPECT_TRUE(stdfs::exists(h.dir() / "00000.flac"));
  EXPECT_FALSE(tx.send(tone(48000, 2, 480, 1.01)));  // nobody receives any longer
  EXPECT_TRUE(sent.count(pool->take(960).data()));   // the writer gave the buffers back
}

TEST(WriterThread, ClosedChannelWithoutEndWritesNothingMore) {
  Harness h;
  std::optional<WriterSender> tx;
  std::thread thread;
  {
    auto [s, r] = WriterChannel::make();
    tx.emplace(std::move(s));
    thread = std::move(*spawn_writer_thread(std::move(r), std::move(*h.writer)));
  }
  WriterSender copy = *tx;
  for (int k = 0; k < 50; ++k) ASSERT_TRUE(copy.send(tone(16000, 1, 160, (k + 1) * 0.01)));
  tx.reset();
  { WriterSender gone = std::move(copy); }
  thread.join();
  EXPECT_TRUE(stdfs::is_empty(h.dir()));
}

WriterPacket stamped(int k) {
  WriterPacket p;
  p.at = at_seconds(k);
  return p;
}
int stamp_of(const WriterMessage& m) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::get<PacketView>(m).at - at_seconds(0)).count());
}

// The receiver takes whatever is queued in one go and hands it out in order; what comes in
// meanwhile waits for the next batch.
TEST(WriterChannel, TakesEveryQueuedMessageAtOnceAndKeepsTheOrder) {
  auto [tx, rx] = WriterChannel::make();
  for (int k = 0; k < 300; ++k) ASSERT_TRUE(tx.send(stamped(k)));  // past the first ring size
  EXPECT_EQ(tx.queued(), 300u);
  auto first = rx.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(stamp_of(*first), 0);
  EXPECT_EQ(tx.queued(), 0u);
  for (int k = 300; k < 310; ++k) ASSERT_TRUE(tx.send(stamped(k)));
  EXPECT_EQ(tx.queued(), 10u);
  for (int k = 1; k < 310; ++k) {
    auto m = rx.receive();
    ASSERT_TRUE(m);
    ASSERT_EQ(stamp_of(*m), k);
  }
  EXPECT_EQ(tx.queued(), 0u);
  { WriterSender gone = std::move(tx); }
  EXPECT_FALSE(rx.receive());
}

TEST(WriterChannel, AWaitingReceiverWakesForASendAndForTheLastSenderLeaving) {
  auto [tx, rx] = WriterChannel::make();
  std::promise<int> got;
  std::promise<bool> closed;
  std::thread t([&, rx = std::move(rx)]() mutable {
    auto m = rx.receive();
    got.set_value(m ? stamp_of(*m) : -1);
    closed.set_value(!rx.receive().has_value());
  });
  std::this_thread::sleep_for(20ms);  // most likely asleep by now; the outcome is the same either way
  ASSERT_TRUE(tx.send(stamped(7)));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  std::this_thread::sleep_for(20ms);
  WriterSender copy = tx;
  { WriterSender gone = std::move(tx); }
  auto c = closed.get_future();
  EXPECT_EQ(c.wait_for(100ms), std::future_status::timeout);  // a sender is left
  { WriterSender gone = std::move(copy); }
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c.get());
  t.join();
}


// ---- batches ----

// Takes `n` packets that are already over, without blocking.
std::vector<PacketView> take(WriterReceiver& rx, std::size_t n) {
  std::vector<PacketView> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto m = rx.receive();
    if (!m || !std::holds_alternative<PacketView>(*m)) break;
    out.push_back(std::get<PacketView>(*m));
  }
  return out;
}

// Adds a packet of `n` samples written in the place the batcher lends, each sample its index
// plus `base`.
void add_in_place(WriterBatcher& b, std::size_t n, MonoTime at, float base = 0.0f) {
  SampleBuffer place = b.lend(n);
  ASSERT_TRUE(place.in_place());
  for (std::size_t i = 0; i < n; ++i) place.data()[i] = base + static_cast<float>(i);
  b.add(place, 48000, 2, at, std::nullopt);
}

// A batch goes over whole once it is full of packets, once its first packet was read the age
// bound ago, or once the next packet would not fit; not before.
TEST(WriterBatcher, ABatchGoesWhenFullOldOrOutOfRoom) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::chrono::milliseconds spacing;
    std::size_t goes_with;  // the packet with which the batch goes over
  } cases[] = {
      {"full of packets", 480, 0ms, WriterBatcher::batch_packets},
      {"old", 960, 10ms, WriterBatcher::batch_age / 10ms + 1},
      {"no room for another", WriterBatcher::batch_samples / 2 - 100, 0ms, 2},
      {"larger than a batch", WriterBatcher::batch_samples + 1, 0ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = WriterChannel::make();
    WriterBatcher b(tx);
    for (std::size_t k = 1; k <= c.goes_with; ++k) {
      EXPECT_EQ(tx.queued(), 0u) << "before packet " << k;
      add_in_place(b, c.samples, t0 + c.spacing * static_cast<int>(k - 1), static_cast<float>(k));
    }
    ASSERT_EQ(tx.queued(), c.goes_with);
    auto got = take(rx, c.goes_with);
    ASSERT_EQ(got.size(), c.goes_with);
    for (std::size_t k = 1; k <= c.goes_with; ++k) {
      const PacketView& p = got[k - 1];
      ASSERT_EQ(p.samples.size(), c.samples);
      EXPECT_EQ(p.samples.front(), static_cast<float>(k));
      EXPECT_EQ(p.samples.back(), static_cast<float>(k) + static_cast<float>(c.samples - 1));
      EXPECT_EQ(p.at, t0 + c.spacing * static_cast<int>(k - 1));
      EXPECT_EQ(p.rate, 48000u);
      EXPECT_EQ(p.channels, 2);
    }
  }
}

// Nothing waits longer than the age bound for a capture that looks in between packets, and a
// flush sends at once: the packets come out in order, with the end after them.
TEST(WriterBatcher, IdleSendsAnOldBatchAndFlushSendsWhatIsHeld) {
  auto [tx, rx] = WriterChannel::make();
  WriterBatcher b(tx);
  add_in_place(b, 960, t0);
  add_in_place(b, 960, t0 + 10ms, 100.0f);
  b.idle(t0 + WriterBatcher::batch_age - 1ms);
  EXPECT_EQ(tx.queued(), 0u);
  b.idle(t0 + WriterBatcher::batch_age);
  EXPECT_EQ(tx.queued(), 2u);
  add_in_place(b, 480, t0 + 200ms, 200.0f);
  b.idle(t0 + 200ms);
  EXPECT_EQ(tx.queued(), 2u);
  b.flush();
  EXPECT_EQ(tx.queued(), 3u);
  b.flush();  // nothing held: nothing sent
  ASSERT_TRUE(tx.send(WriterEnd{{}, t0 + 1s}));
  auto got = take(rx, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].samples.front(), 0.0f);
  EXPECT_EQ(got[1].samples.front(), 100.0f);
  EXPECT_EQ(got[2].samples.front(), 200.0f);
  EXPECT_EQ(got[2].samples.size(), 480u);
  auto end = rx.receive();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<WriterEnd>(*end));
}

// Samples written in the lent place reach the writer where they were written; a packet in a
// buffer of its own is copied in, and an empty one still counts as a packet.
TEST(WriterBatcher, InPlaceSamplesAreNotCopiedOthersAre) {
  auto [tx, rx] = WriterChannel::make();
  WriterBatcher b(tx);
  SampleBuffer place = b.lend(960);
  const float* where = place.data();
  std::fill(place.data(), place.data() + 960, 0.25f);
  b.add(place, 48000, 2, t0, std::nullopt);
  std::vector<float> own(960, -0.5f);
  SampleBuffer theirs(own);
  b.add(theirs, 48000, 2, t0 + 10ms, t0);
  b.add(SampleBuffer{}, 48000, 2, t0 + 20ms, std::nullopt);
  b.flush();
  auto got = take(rx, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].samples.data(), where);
  EXPECT_TRUE(std::all_of(got[0].samples.begin(), got[0].samples.end(), [](float v) { return v == 0.25f; }));
  EXPECT_NE(got[1].samples.data(), theirs.data());
  EXPECT_TRUE(std::equal(got[1].samples.begin(), got[1].samples.end(), own.begin(), own.end()));
  EXPECT_EQ(got[1].captured_at, std::optional<MonoTime>(t0));
  EXPECT_TRUE(got[2].samples.empty());
  EXPECT_EQ(got[2].at, t0 + 20ms);
}

// Once the receiver is gone the packets are dropped and said to be; what is held when the
// batcher goes is sent.
TEST(WriterBatcher, AGoneReceiverDropsAndAGoingBatcherSends) {
  {
    auto [tx, rx] = WriterChannel::make();
    WriterBatcher b(tx);
    add_in_place(b, 960, t0);
    { WriterReceiver gone = std::move(rx); }
    b.flush();
    add_in_place(b, 960, t0 + 10ms);
    SampleBuffer more = b.lend(960);
    EXPECT_FALSE(b.add(more, 48000, 2, t0 + 20ms, std::nullopt));
    EXPECT_EQ(tx.queued(), 0u);
  }
  auto [tx, rx] = WriterChannel::make();
  { WriterBatcher b(tx); add_in_place(b, 960, t0, 7.0f); }
  auto got = take(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.front(), 7.0f);
}

// The writer thread fed by a batcher: every packet counted, the stream continuous, and the
// batch the capture left at the stop ahead of the end.
TEST(WriterThread, BatchedPacketsAllReachTheWriterBeforeTheEnd) {
  Harness h;
  auto [tx, rx] = WriterChannel::make();
  auto thread = spawn_writer_thread(std::move(rx), std::move(*h.writer));
  ASSERT_TRUE(thread);
  WriterBatcher b(tx);
  for (int k = 0; k < 105; ++k) {
    WriterPacket p = tone(48000, 2, 480, (k + 1) * 0.01, 0.5f, k * 480);
    SampleBuffer place = b.lend(p.samples.size());
    std::copy(p.samples.begin(), p.samples.end(), place.data());
    b.add(place, p.rate, p.channels, p.at, std::nullopt);
  }
  b.flush();
  std::promise<WriterStats> reply;
  ASSERT_TRUE(tx.send(WriterEnd{[&reply](WriterStats s) { reply.set_value(std::move(s)); }, at_seconds(1.05)}));
  thread->join();
  WriterStats s = reply.get_future().get();
  EXPECT_EQ(s.packets, 105u);
  EXPECT_EQ(s.frames, 16800u);
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.chunks, 1u);
}
}  // namespace
}  // namespace vornu

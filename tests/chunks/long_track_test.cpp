// One long synthetic track through the whole writer path: 48 kHz stereo packets of 10 ms read
// at exact instants, cut into chunk files that must decode to exactly the resampled stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "chunks/flac_check.hpp"
#include "core/recorder/writer.hpp"

namespace vornu {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Minutes of audio; VORNU_LONG_TRACK_MINUTES overrides (60 for the full hour).
int track_minutes() {
  if (const char* v = std::getenv("VORNU_LONG_TRACK_MINUTES")) return std::max(1, std::atoi(v));
  return 60;
}

// Two detuned tones and a little noise per channel, cheap to make and not trivially compressible.
class Signal {
 public:
  void next(float* interleaved, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      seed_ = seed_ * 1664525u + 1013904223u;
      float noise = static_cast<float>(static_cast<std::int32_t>(seed_) >> 8) * (1.0f / 8388608.0f) * 0.02f;
      // Rotating phasors keep the tones without calling sin per sample.
      double ar = ar_ * cr_ - ai_ * ci_, ai = ar_ * ci_ + ai_ * cr_;
      ar_ = ar;
      ai_ = ai;
      double br = br_ * dr_ - bi_ * di_, bi = br_ * di_ + bi_ * dr_;
      br_ = br;
      bi_ = bi;
      if ((++n_ & 0xFFFF) == 0) {  // renormalise now and then
        double ma = std::hypot(ar_, ai_), mb = std::hypot(br_, bi_);
        ar_ /= ma, ai_ /= ma, br_ /= mb, bi_ /= mb;
      }
      interleaved[2 * i] = static_cast<float>(0.4 * ar_) + noise;
      interleaved[2 * i + 1] = static_cast<float>(0.3 * bi_) - noise;
    }
  }

 private:
  std::uint32_t seed_ = 12345;
  std::uint64_t n_ = 0;
  double ar_ = 1, ai_ = 0, br_ = 1, bi_ = 0;
  double cr_ = std::cos(2 * 3.141592653589793 * 440.0 / 48000), ci_ = std::sin(2 * 3.141592653589793 * 440.0 / 48000);
  double dr_ = std::cos(2 * 3.141592653589793 * 1234.5 / 48000), di_ = std::sin(2 * 3.141592653589793 * 1234.5 / 48000);
};

TEST(LongTrack, ChunksDecodeToExactlyTheResampledStream) {
  const int minutes = track_minutes();
  const std::uint64_t packets = static_cast<std::uint64_t>(minutes) * 60 * 100;
  testing::TempDir tmp;
  const MonoTime start = MonoTime{} + 100s;

  // The stream the chunks must hold: the same down-mix through a second resampler fed in
  // pieces of ten packets, converted to 16-bit. Compared chunk by chunk as they appear.
  Resampler reference(48000);
  std::vector<float> ref_out, ref_pending;
  std::vector<std::int16_t> expected;
  std::uint64_t compared = 0;
  std::vector<std::uint64_t> chunk_sizes;
  bool all_equal = true;

  auto on_chunk = [&](std::uint32_t index, const stdfs::path& path) {
    EXPECT_EQ(index, chunk_sizes.size());
    EXPECT_EQ(path.filename(), chunk_file_name(index));
    auto d = testing::decode_flac_file(path);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.total_samples, d.samples.size());
    chunk_sizes.push_back(d.samples.size());
    if (d.samples.size() > expected.size() ||
        !std::equal(d.samples.begin(), d.samples.end(), expected.begin())) {
      all_equal = false;
      ADD_FAILURE() << "chunk " << index << " differs from the resampled stream";
      expected.clear();
      return;
    }
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(d.samples.size()));
    compared += d.samples.size();
  };
  auto cw = ChunkWriter::create(tmp.path, Track::Theirs, 30.0, on_chunk, {});
  ASSERT_TRUE(cw);
  TrackWriter writer(std::move(*cw), start, make_level_cell(), "S", Track::Theirs, {});

  auto flush_reference = [&](bool final) {
    ref_out.clear();
    reference.process(ref_pending, ref_out);
    ref_pending.clear();
    if (final) reference.flush(ref_out);
    for (float v : ref_out) expected.push_back(float_to_pcm16(v));
  };

  // Ten packets at a time: the reference takes them first, so it is always ahead of the writer.
  Signal signal;
  WriterPacket packet;
  packet.rate = 48000;
  packet.channels = 2;
  packet.samples.resize(960);
  std::vector<float> batch(9600);
  for (std::uint64_t k = 0; k < packets; k += 10) {
    signal.next(batch.data(), 4800);
    for (std::size_t i = 0; i < 4800; ++i) ref_pending.push_back((batch[2 * i] + batch[2 * i + 1]) / 2.0f);
    flush_reference(false);
    for (std::uint64_t j = 0; j < 10; ++j) {
      std::copy_n(batch.begin() + static_cast<std::ptrdiff_t>(j * 960), 960, packet.samples.data());
      packet.at = start + std::chrono::milliseconds(10 * (k + j + 1));
      writer.on_packet(packet);
    }
    ASSERT_FALSE(writer.failed());
  }
  ref_pending.clear();
  flush_reference(true);
  WriterStats s = writer.on_end(start + std::chrono::minutes(minutes));

  const std::uint64_t total = static_cast<std::uint64_t>(minutes) * 60 * 16000;
  EXPECT_TRUE(all_equal);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.skipped_seconds, 0.0);
  EXPECT_EQ(s.packets, packets);
  EXPECT_EQ(s.frames, total);
  EXPECT_EQ(compared, total);
  EXPECT_TRUE(expected.empty());
  ASSERT_EQ(s.chunks, static_cast<std::uint32_t>(minutes * 2));
  ASSERT_EQ(chunk_sizes.size(), s.chunks);
  for (std::size_t i = 0; i + 1 < chunk_sizes.size(); ++i) {
    EXPECT_GE(chunk_sizes[i], 480000u) << i;
    EXPECT_LT(chunk_sizes[i], 480000u + 160u) << i;  // whatever the last 10 ms packet brought beyond
  }
  EXPECT_LT(chunk_sizes.back(), 480000u);
  std::size_t files = 0;
  for (const auto& e : stdfs::directory_iterator(tmp.path / "theirs")) {
    EXPECT_EQ(e.path().extension(), ".flac");
    ++files;
  }
  EXPECT_EQ(files, s.chunks);
}

}  // namespace
}  // namespace vornu

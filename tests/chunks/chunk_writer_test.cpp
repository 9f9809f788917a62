/*
 * Follows samples from float values to numbered FLAC files on disk: conversion to 16 bits,
 * encoding, the header check, and the cutting and storing done by ChunkWriter. Encoded output is
 * judged by decoding it with libFLAC through decode_flac. Most writer tests fill the resampled
 * vector by hand and call push_resampled, then compare buffer, frames and next_index with what the
 * two callbacks recorded. Failures are brought about on real files in a TempDir, by swapping
 * file_writer or by putting obstacles in the track's folder.
 */
#include "core/recorder/chunk_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "chunks/flac_check.hpp"
#include "core/base/fs.hpp"

namespace vornu {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

std::vector<std::int16_t> test_signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> noise(-300, 300);
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(i * 0.031)) + noise(gen));
  return v;
}

TEST(FlacChunk, EncodesWhatLibflacDecodesBackWithTotalAndSignature) {
  // The sizes sit on the edges: 16 is the smallest accepted, 4095 to 4097 lie around one block of
  // 4096, and 480,000 is 30 s at 16 kHz, or 117 full blocks and one of 768.
  for (std::size_t n : {16u, 100u, 4095u, 4096u, 4097u, 480000u, 480123u}) {
    SCOPED_TRACE(n);
    auto samples = test_signal(n, static_cast<std::uint32_t>(n));
    if (n == 100) samples.assign(n, 0);  // digital silence
    auto bytes = encode_flac_chunk(samples);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_TRUE(check_flac_header(*bytes));
    auto d = testing::decode_flac(*bytes);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.samples, samples);
    EXPECT_EQ(d.total_samples, n);
    EXPECT_EQ(d.md5, testing::pcm16_md5(samples));
    EXPECT_EQ(d.sample_rate, 16000u);
    EXPECT_EQ(d.channels, 1u);
    EXPECT_EQ(d.bits, 16u);
    // The header gives the fixed block size even when n is 16, because in FLAC the last block may
    // be shorter without lowering the stated minimum.
    EXPECT_EQ(d.min_block, 4096u);
    EXPECT_EQ(d.max_block, 4096u);
  }
}

TEST(FlacChunk, RefusesFewerThanSixteenSamples) {
  for (std::size_t n : {0u, 1u, 15u}) {
    std::vector<std::int16_t> s(n, 7);
    auto r = encode_flac_chunk(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EncodeError::Kind::TooShort);
    EXPECT_EQ(r.error().display(), fmt::format("chunk too short: {} samples", n));
  }
}

TEST(FlacChunk, HeaderCheckTexts) {
  std::string good = *encode_flac_chunk(test_signal(5000, 1));
  // 4 bytes of marker, 4 of block header and 34 of STREAMINFO make 42, the least the check
  // accepts. Bytes 18 to 25 pack the sample rate, channels, bits per sample and a 36-bit total,
  // whose top four bits share byte 21.
  std::string header = good.substr(0, 42);
  std::string empty_info = header;
  std::fill(empty_info.begin() + 8, empty_info.end(), '\0');
  std::string zero_total = header;
  zero_total[21] = static_cast<char>(zero_total[21] & 0xF0);  // the high nibble is bits per sample
  zero_total[22] = zero_total[23] = zero_total[24] = zero_total[25] = '\0';
  std::string top_bits_only = zero_total;
  // Sets the total to 2^32 while its low 32 bits stay 0. A check that looked only at bytes 22 to
  // 25 would wrongly refuse this header.
  top_bits_only[21] = static_cast<char>(top_bits_only[21] | 0x01);
  std::string odd_block_header = header;
  odd_block_header[4] = odd_block_header[5] = odd_block_header[6] = odd_block_header[7] = '\x7f';

  struct Case {
    std::string name, bytes;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {"empty", "", "too short"},
      {"41 bytes", header.substr(0, 41), "too short"},
      {"not flac", "OggS" + header.substr(4), "not flac"},
      {"empty streaminfo", empty_info, "STREAMINFO is empty (file was not closed before upload)"},
      {"zero total", zero_total, "STREAMINFO total_samples is 0"},
      {"total in the top four bits", top_bits_only, nullptr},
      {"block header not examined", odd_block_header, nullptr},
      {"42 bytes", header, nullptr},
      {"whole file", good, nullptr},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_flac_header(c.bytes);
    auto path = tmp.path / "f.flac";
    { std::ofstream(path, std::ios::binary) << c.bytes; }
    auto v = verify_chunk_file(path);
    if (c.text) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.text);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.text);
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(v) << v.error();
    }
  }
  auto missing = verify_chunk_file(tmp.path / "absent.flac");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Scaling is by 32767, with halves going away from zero: 0.5 gives 16383.5 and so 16384, while
// 1e-5 gives 0.33 and so 0. Since -1.0 maps to -32767, -32768 is reached only by inputs below
// -1.0.
TEST(ChunkWriter, SampleConversion) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},      {-2.0f, -32768}, {0.5f, 16384},
               {-0.5f, -16384}, {0.0f, 0},       {-0.0f, 0},         {1e-5f, 0},      {4.0e-5f, 1},
               {std::numeric_limits<float>::quiet_NaN(), 0},         {std::numeric_limits<float>::infinity(), 32767},
               {-std::numeric_limits<float>::infinity(), -32768}};
  for (const auto& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
}

// The block conversion agrees with the plain rule, round(v * 32767) half away from zero and
// clamped, on every kind of value.
TEST(ChunkWriter, BlockConversionMatchesThePlainRule) {
  // Works in double, where the product of a 24-bit float fraction and 32767 is exact, so a tie is
  // seen as a tie. NaN has to leave early, because converting it to an integer is undefined.
  auto plain = [](float v) -> std::int16_t {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(std::round(static_cast<double>(v) * 32767.0), -32768.0, 32767.0));
  };
  std::vector<float> values = {0.5f, -0.5f, 1.5f / 32767, -1.5f / 32767, 0.49999997f / 32767, 32767.5f / 32767,
                               -32768.5f / 32767, 1.0000001f, -1.0000001f, 1e-30f, -1e-30f, 1e30f, -1e30f,
                               std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
  std::uniform_int_distribution<int> k(-32768, 32767);
  for (int i = 0; i < 200000; ++i) {
    values.push_back(wide(gen));
    // With k = 0 this is 0.5 / 32767, which scales back to about 0.5, where the result changes
    // from 0 to 1. The neighbouring floats on both sides are added too, since an error of one
    // rounding step would show there.
    float near_half = (static_cast<float>(k(gen)) + 0.5f) / 32767.0f;  // close to the rounding ties
    values.push_back(near_half);
    values.push_back(std::nextafter(near_half, 2.0f));
    values.push_back(std::nextafter(near_half, -2.0f));
  }
  std::vector<std::int16_t> block(values.size());
  floats_to_pcm16(values, block.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(block[i], plain(values[i])) << values[i];
    ASSERT_EQ(float_to_pcm16(values[i]), plain(values[i])) << values[i];
  }
}

TEST(ChunkWriter, FileNames) {
  EXPECT_EQ(chunk_file_name(0), "00000.flac");
  EXPECT_EQ(chunk_file_name(123), "00123.flac");
  EXPECT_EQ(chunk_file_name(99999), "99999.flac");
  EXPECT_EQ(chunk_file_name(100000), "100000.flac");
  TempDir tmp;
  auto w = ChunkWriter::create(tmp.path / "session", Track::Ours, 30.0, {}, {});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dir, tmp.path / "session" / "ours");
  EXPECT_TRUE(stdfs::is_directory(w->dir));
  EXPECT_EQ(w->chunk_len, 480000u);
  EXPECT_EQ(ChunkWriter::create(tmp.path, Track::Theirs, 30.0, {}, {})->dir, tmp.path / "theirs");
  // 0.00001 s is 0.16 of a sample at 16 kHz; the length still comes out as one, not zero.
  EXPECT_EQ(ChunkWriter::create(tmp.path, Track::Theirs, 0.00001, {}, {})->chunk_len, 1u);
}

// A plain file stands where the parent folder should be, so no folder can be made below it. The
// error already has the form of a write error for chunk 0.
TEST(ChunkWriter, CreateFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  { std::ofstream(tmp.path / "file") << "x"; }
  auto w = ChunkWriter::create(tmp.path / "file", Track::Ours, 30.0, {}, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ChunkWriterError::Kind::Write);
  EXPECT_EQ(w.error().display(), "cannot write chunk 0: Not a directory");
}

// Keeps what the two callbacks delivered. They hold a reference to it, so it must be declared
// before the writer and outlive it.
struct Recorded {
  std::vector<std::pair<std::uint32_t, stdfs::path>> chunks;
  std::vector<std::tuple<std::size_t, double, bool>> pushes;  // count, start, fill
};

ChunkWriter make_writer(const stdfs::path& dir, Recorded& rec, double seconds = 30.0) {
  auto w = ChunkWriter::create(
      dir, Track::Ours, seconds, [&rec](std::uint32_t i, const stdfs::path& p) { rec.chunks.emplace_back(i, p); },
      [&rec](std::span<const std::int16_t> s, double start, bool fill) { rec.pushes.emplace_back(s.size(), start, fill); });
  EXPECT_TRUE(w);
  return std::move(*w);
}

std::vector<stdfs::path> files_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The writer cuts at the end of a push, not at an exact length. Push 3000 brings the buffer to
// 3000 * 160 = 480,000 and empties it into chunk 0; push 3001 and the 999 samples then wait. The
// frames count runs on across the cut, while buffer holds only what no chunk has taken.
TEST(ChunkWriter, CutsAChunkOnceTheBufferReachesTheChunkLengthAndKeepsTheWholePush) {
  TempDir tmp;
  Recorded rec;
  ChunkWriter w = make_writer(tmp.path, rec);
  std::vector<std::int16_t> expected;
  for (int i = 0; i < 3001; ++i) {  // pushes of 160: the 3000th reaches 480,000 exactly
    w.resampled.assign(160, 0.25f);
    ASSERT_TRUE(w.push_resampled(false));
  }
  w.resampled.assign(999, -0.25f);
  ASSERT_TRUE(w.push_resampled(false));  // no new chunk: 1,159 samples collected
  ASSERT_EQ(rec.chunks.size(), 1u);
  EXPECT_EQ(rec.chunks[0].first, 0u);
  EXPECT_EQ(rec.chunks[0].second, w.dir / "00000.flac");
  EXPECT_EQ(testing::decode_flac_file(rec.chunks[0].second).samples.size(), 480000u);
  EXPECT_EQ(w.buffer.size(), 160u + 999u);
  EXPECT_EQ(w.frames, 480000u + 1159u);
  EXPECT_EQ(w.next_index, 1u);
  EXPECT_TRUE(w.resampled.empty());
  // Captions see every push with its stream time; 30.0 s after 480,000 samples.
  EXPECT_EQ(std::get<1>(rec.pushes[0]), 0.0);
  // The start time is that of the push's first sample: entry 3000 is the 3001st push, with 480,000
  // samples before it at 16,000 a second.
  EXPECT_EQ(std::get<1>(rec.pushes[3000]), 30.0);
  EXPECT_EQ(std::get<0>(rec.pushes[3001]), 999u);

  // A push crossing the length carries its overshoot into the chunk.
  w.resampled.assign(480000 - 1159 + 7, 0.5f);
  // This push has 478,848 samples and meets 1,159 waiting ones, so all 480,007 go into one chunk
  // and none are left over.
  ASSERT_TRUE(w.push_resampled(false));
  ASSERT_EQ(rec.chunks.size(), 2u);
  auto d = testing::decode_flac_file(w.dir / "00001.flac");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.samples.size(), 480007u);
  EXPECT_EQ(d.samples[0], 8192);   // 0.25
  EXPECT_EQ(d.samples[200], -8192);
  EXPECT_EQ(d.samples.back(), 16384);
  EXPECT_EQ(files_in(w.dir), (std::vector<stdfs::path>{"00000.flac", "00001.flac"}));
}

TEST(ChunkWriter, ShortLastChunkIsPaddedToSixteenSamples) {
  TempDir tmp;
  Recorded rec;
  ChunkWriter w = make_writer(tmp.path, rec);
  w.resampled.assign(10, 0.5f);
  ASSERT_TRUE(w.push_resampled(false));
  EXPECT_EQ(w.frames, 10u);
  // Called directly, since ten samples do not reach the chunk length. Six zeros are added because
  // encode_flac_chunk refuses fewer than sixteen samples, and frames counts them too.
  ASSERT_TRUE(w.write_chunk());
  EXPECT_EQ(w.frames, 16u);
  auto d = testing::decode_flac_file(w.dir / "00000.flac");
  ASSERT_TRUE(d.ok) << d.error;
  std::vector<std::int16_t> want(10, 16384);
  want.resize(16, 0);
  EXPECT_EQ(d.samples, want);
  EXPECT_TRUE(w.buffer.empty());
  // An empty buffer must not be padded to sixteen zeros, or an extra call would add a silent chunk
  // and use up a number.
  ASSERT_TRUE(w.write_chunk());  // nothing collected: nothing written
  EXPECT_EQ(w.next_index, 1u);
  EXPECT_EQ(rec.chunks.size(), 1u);
}

TEST(ChunkWriter, GapSilencePassesThroughTheResamplerAndIsMarkedFill) {
  TempDir tmp;
  Recorded rec;
  ChunkWriter w = make_writer(tmp.path, rec);
  ASSERT_TRUE(w.fill_gap(1000, 48000));  // no resampler yet: nothing to place it in
  EXPECT_EQ(w.frames, 0u);
  w.resampler.emplace(48000);
  // The 96,300 input samples are fed as 48,000, 48,000 and 300. Three inputs make one output, so
  // 32,100 samples are due once the flush has released those held back by the filter.
  ASSERT_TRUE(w.fill_gap(48000 * 2 + 300, 48000));
  // One push per second of input; the first waits for the filter's look-ahead.
  ASSERT_EQ(rec.pushes.size(), 3u);
  for (auto& p : rec.pushes) EXPECT_TRUE(std::get<2>(p));
  w.resampler->flush(w.resampled);
  ASSERT_TRUE(w.push_resampled(false));
  EXPECT_EQ(w.frames, 32100u);
  // The mark follows the argument of push_resampled, not the content: the flushed samples are
  // silence too, yet they are not marked.
  EXPECT_FALSE(std::get<2>(rec.pushes.back()));
  for (auto s : w.buffer) ASSERT_EQ(s, 0);
}

// The full-disk and broken-file cases: the ".part" never stays, the samples are dropped, the
// number is kept for the next chunk and the text says what happened.
TEST(ChunkWriter, FailedWritesLeaveNoPartFileAndKeepTheNumber) {
  struct Case {
    std::string name;
    std::function<void(ChunkWriter&)> arrange;
    ChunkWriterError::Kind kind;
    std::string text;
  };
  const bool have_dev_full = stdfs::exists("/dev/full");
  std::vector<Case> cases = {
      {"injected full disk",
       [](ChunkWriter& w) {
         w.file_writer = [](const stdfs::path& p, std::string_view) -> std::expected<void, std::error_code> {
           std::ofstream(p) << "partial";
           return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
         };
       },
       ChunkWriterError::Kind::Write, "cannot write chunk 0: No space left on device"},
      {"rename blocked by a folder",
       [](ChunkWriter& w) {
         // A file cannot be renamed onto a folder, so here writing the data works but giving it
         // its final name fails.
         stdfs::create_directories(w.dir / "00000.flac" / "x");
       },
       ChunkWriterError::Kind::Write, "cannot write chunk 0: Is a directory"},
      {"written file fails the check",
       [](ChunkWriter& w) {
         // Reports success but leaves a file of the right size full of zeros, which shows only
         // when the file is read back.
         w.file_writer = [](const stdfs::path& p, std::string_view bytes) -> std::expected<void, std::error_code> {
           std::ofstream(p, std::ios::binary) << std::string(bytes.size(), '\0');
           return {};
         };
       },
       ChunkWriterError::Kind::Invalid, "chunk 0 invalid: not flac"},
  };
  if (have_dev_full) {
    // The real write path against a device that is always full.
    cases.push_back({"device full", [](ChunkWriter& w) { stdfs::create_symlink("/dev/full", w.dir / "00000.flac.part"); },
                     ChunkWriterError::Kind::Write, "cannot write chunk 0: No space left on device"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Recorded rec;
    ChunkWriter w = make_writer(tmp.path, rec, 0.01);  // 160-sample chunks
    c.arrange(w);
    w.resampled.assign(200, 0.1f);
    auto r = w.push_resampled(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(w.last_error, c.text);
    EXPECT_TRUE(w.buffer.empty());
    EXPECT_EQ(w.next_index, 0u);
    EXPECT_TRUE(rec.chunks.empty());
    EXPECT_FALSE(stdfs::exists(w.dir / "00000.flac.part"));
    // Asks for a regular file, because in the rename case the blocking folder is still there under
    // this name.
    EXPECT_FALSE(stdfs::is_regular_file(w.dir / "00000.flac"));

    // The disk recovers: the next chunk takes the same number.
    w.file_writer = [](const stdfs::path& p, std::string_view b) { return fs::write_file_synced(p, b); };
    std::error_code ec;
    stdfs::remove_all(w.dir / "00000.flac", ec);
    w.resampled.assign(170, 0.2f);
    ASSERT_TRUE(w.push_resampled(false));
    ASSERT_EQ(rec.chunks.size(), 1u);
    EXPECT_EQ(rec.chunks[0].first, 0u);
    // 170, not 370: the 200 samples of the failed chunk are gone.
    EXPECT_EQ(testing::decode_flac_file(w.dir / "00000.flac").samples.size(), 170u);
    EXPECT_EQ(w.next_index, 1u);
  }
}

}  // namespace
}  // namespace vornu

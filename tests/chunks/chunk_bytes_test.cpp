// The chunk files of a fixed input, byte for byte: whichever way the packets reach the writer
// (called directly, one message each through its thread, or in batches written in place), the
// files are the ones this input has always made.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "chunks/flac_check.hpp"
#include "core/recorder/writer.hpp"

namespace vornu::chunk_bytes_test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct Packet {
  std::vector<float> samples;
  std::uint32_t rate;
  std::uint16_t channels;
  MonoTime at;
  std::optional<MonoTime> captured_at;
};

const MonoTime start = MonoTime{} + 1000s;

// 75 s of 10 ms packets: 48 kHz stereo placed by the device's instant, a second lost, a stretch
// of silence, an empty packet, then 44.1 kHz mono placed by the read, which lags a little.
std::vector<Packet> fixed_input() {
  std::vector<Packet> out;
  std::uint32_t seed = 7;
  double phase = 0;
  auto signal = [&](std::uint32_t rate, std::uint16_t channels, std::size_t frames, bool quiet) {
    std::vector<float> v(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
      phase += 2 * 3.141592653589793 * 523.25 / rate;
      for (std::uint16_t c = 0; c < channels; ++c) {
        seed = seed * 1664525u + 1013904223u;
        float noise = static_cast<float>(static_cast<std::int32_t>(seed) >> 8) / 8388608.0f * 0.05f;
        v[i * channels + c] = quiet ? 0.0f : static_cast<float>(0.35 * std::sin(phase + c)) + noise;
      }
    }
    return v;
  };
  auto ms = [](std::int64_t n) { return std::chrono::milliseconds(n); };
  std::int64_t t = 250;  // the first audio starts a quarter second after the session
  for (int k = 0; k < 4000; ++k, t += 10) {
    if (k == 1500) t += 1000;  // a lost second
    const bool quiet = k >= 2500 && k < 2800;
    // Device instant of the first frame; the read comes up to 30 ms later.
    out.push_back({signal(48000, 2, 480, quiet), 48000, 2, start + ms(t + 10 + k % 4 * 10), start + ms(t)});
  }
  out.push_back({{}, 48000, 2, start + ms(t + 10), start + ms(t)});
  for (int k = 0; k < 3500; ++k, t += 10) out.push_back({signal(44100, 1, 441, false), 44100, 1, start + ms(t + 12), {}});
  return out;
}

const MonoTime stop_at = start + 77s;

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

std::vector<std::string> chunk_hashes(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  for (auto& e : stdfs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.filename().string() + " " + sha256_hex(testing::read_file(f)));
  return out;
}

enum class Way { Direct, OneMessageEach, Batched };

WriterStats write(const stdfs::path& session, Way way) {
  auto cw = ChunkWriter::create(session, Track::Theirs, 30.0, {}, {});
  EXPECT_TRUE(cw);
  TrackWriter writer(std::move(*cw), start, make_level_cell(), "S", Track::Theirs, {});
  const auto input = fixed_input();
  if (way == Way::Direct) {
    for (auto& p : input) writer.on_packet(WriterPacket{SampleBuffer(p.samples), p.rate, p.channels, p.at, p.captured_at});
    return writer.on_end(stop_at);
  }
  auto [tx, rx] = WriterChannel::make();
  auto thread = spawn_writer_thread(std::move(rx), std::move(writer));
  EXPECT_TRUE(thread);
  std::promise<WriterStats> reply;
  {
    WriterBatcher batcher(tx);
    for (std::size_t k = 0; k < input.size(); ++k) {
      const Packet& p = input[k];
      if (way == Way::OneMessageEach) {
        tx.send(WriterPacket{SampleBuffer(p.samples), p.rate, p.channels, p.at, p.captured_at});
      } else {
        SampleBuffer place = batcher.lend(p.samples.size());
        std::copy(p.samples.begin(), p.samples.end(), place.data());
        batcher.add(place, p.rate, p.channels, p.at, p.captured_at);
        batcher.idle(p.at);
      }
      if (k % 500 == 0) std::this_thread::sleep_for(2ms);  // the writer catches up now and then
    }
    batcher.flush();
    tx.send(WriterEnd{[&reply](WriterStats s) { reply.set_value(std::move(s)); }, stop_at});
  }
  thread->join();
  return reply.get_future().get();
}

// What the writer made of this input before packets went over in batches.
const std::vector<std::string> golden = {
    "00000.flac 1d2820c3fa297d3283318780b1e059c0a777be85981d86a8772e2ef1edf33542",
    "00001.flac cfaa238a847694734241417c81c607e3741e4cd943a0140a57acbcd96e25ebc5",
    "00002.flac b27bbd675fcbde7fdccc575dd4a67d244223500d569f7b3768bf19b341f8511b",
};

TEST(ChunkBytes, EveryWayToTheWriterMakesTheSameFiles) {
  std::optional<std::string> direct_stats;
  for (Way way : {Way::Direct, Way::OneMessageEach, Way::Batched}) {
    SCOPED_TRACE(static_cast<int>(way));
    testing::TempDir tmp;
    WriterStats s = write(tmp.path, way);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.packets, 7501u);
    EXPECT_EQ(s.format_changes, 1u);
    if (!direct_stats) direct_stats = s.text();
    EXPECT_EQ(s.text(), *direct_stats);
    const auto hashes = chunk_hashes(tmp.path / "theirs");
    if (hashes != golden)
      for (auto& h : hashes) std::printf("    \"%s\",\n", h.c_str());
    EXPECT_EQ(hashes, golden);
  }
}

}  // namespace
}  // namespace vornu::chunk_bytes_test

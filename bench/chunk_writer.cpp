// FLAC chunk encoding and the whole writer path (called directly and through its thread), against
// libFLAC alone and libsoxr + libFLAC.
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "bench/bench_support.hpp"
#include "core/recorder/chunk_writer.hpp"
#include "core/recorder/writer.hpp"

#ifdef VORNU_HAVE_SOXR
#include <soxr.h>
#endif

namespace vornu::bench {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int hour_packets = 360000;  // 10 ms packets

std::vector<std::int16_t> chunk_samples() {
  auto f = synthetic_second(16000, 1);
  std::vector<std::int16_t> out(480000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = float_to_pcm16(f[i % f.size()] * (1.0f - 0.5f * (i % 7919) / 7919.0f));
  return out;
}

// ---- libFLAC alone: the same stream parameters, output kept in memory ----

struct Memory {
  std::string bytes;
  std::size_t pos = 0;
};
FLAC__StreamEncoderWriteStatus mem_write(const FLAC__StreamEncoder*, const FLAC__byte b[], size_t n, uint32_t, uint32_t,
                                         void* d) {
  auto* m = static_cast<Memory*>(d);
  if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
  std::memcpy(m->bytes.data() + m->pos, b, n);
  m->pos += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}
FLAC__StreamEncoderSeekStatus mem_seek(const FLAC__StreamEncoder*, FLAC__uint64 off, void* d) {
  static_cast<Memory*>(d)->pos = off;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}
FLAC__StreamEncoderTellStatus mem_tell(const FLAC__StreamEncoder*, FLAC__uint64* off, void* d) {
  *off = static_cast<Memory*>(d)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::size_t libflac_encode(const std::int16_t* s, std::size_t n, std::vector<FLAC__int32>& wide) {
  Memory m;
  m.bytes.reserve(n);
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(e, 1);
  FLAC__stream_encoder_set_bits_per_sample(e, 16);
  FLAC__stream_encoder_set_sample_rate(e, 16000);
  FLAC__stream_encoder_set_compression_level(e, 5);
  FLAC__stream_encoder_set_blocksize(e, 4096);
  FLAC__stream_encoder_set_total_samples_estimate(e, n);
  FLAC__stream_encoder_init_stream(e, mem_write, mem_seek, mem_tell, nullptr, &m);
  wide.resize(n);
  for (std::size_t i = 0; i < n; ++i) wide[i] = s[i];
  FLAC__stream_encoder_process_interleaved(e, wide.data(), static_cast<uint32_t>(n));
  FLAC__stream_encoder_finish(e);
  FLAC__stream_encoder_delete(e);
  return m.pos;
}

void BM_Vornu_EncodeFlacChunk(benchmark::State& st) {
  const auto samples = chunk_samples();
  double seconds = 0, cpu0 = cpu_seconds(), wall0 = wall_seconds();
  for (auto _ : st) {
    auto bytes = encode_flac_chunk(samples);
    benchmark::DoNotOptimize(bytes);
    seconds += 30.0;
  }
  report(st, "vornu_encode", seconds, cpu_seconds() - cpu0, wall_seconds() - wall0);
}
BENCHMARK(BM_Vornu_EncodeFlacChunk)->Unit(benchmark::kMillisecond);

void BM_Libflac_EncodeChunk(benchmark::State& st) {
  const auto samples = chunk_samples();
  std::vector<FLAC__int32> wide;
  double seconds = 0, cpu0 = cpu_seconds(), wall0 = wall_seconds();
  for (auto _ : st) {
    benchmark::DoNotOptimize(libflac_encode(samples.data(), samples.size(), wide));
    seconds += 30.0;
  }
  report(st, "libflac_encode", seconds, cpu_seconds() - cpu0, wall_seconds() - wall0);
  report_ratio(st, "vornu_encode", "libflac_encode");
}
BENCHMARK(BM_Libflac_EncodeChunk)->Unit(benchmark::kMillisecond);

// ---- one hour of 48 kHz stereo through the whole writer path ----

class TempDir {
 public:
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "vornu-bench-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

void BM_Vornu_WriterPath_Hour48kStereo(benchmark::State& st) {
  const auto second = synthetic_second(48000, 2);
  double seconds = 0, cpu = 0, wall = 0, sys = 0;
  std::uint32_t chunks = 0;
  for (auto _ : st) {
    TempDir dir;
    const MonoTime start = MonoTime{} + 10s;
    auto cw = ChunkWriter::create(dir.path(), Track::Theirs, 30.0, {}, {});
    TrackWriter writer(std::move(*cw), start, make_level_cell(), "bench", Track::Theirs, {});
    WriterPacket p;
    p.rate = 48000;
    p.channels = 2;
    p.samples.resize(960);
    double c0 = cpu_seconds(), w0 = wall_seconds(), s0 = system_cpu_seconds();
    for (int k = 0; k < hour_packets; ++k) {
      std::memcpy(p.samples.data(), second.data() + (k % 100) * 960, 960 * sizeof(float));
      p.at = start + std::chrono::milliseconds(10 * (k + 1));
      writer.on_packet(p);
    }
    WriterStats s = writer.on_end(start + 3600s);
    sys += system_cpu_seconds() - s0;
    cpu += cpu_seconds() - c0;
    wall += wall_seconds() - w0;
    chunks = s.chunks;
    if (s.error) st.SkipWithError(s.error->c_str());
    seconds += 3600.0;
  }
  st.counters["chunks"] = chunks;
  // The yardstick writes no files, so it spends next to nothing in the kernel; this shows how
  // much of ours goes to writing and flushing (it is counted in input_s_per_cpu_s).
  st.counters["kernel_cpu_share"] = cpu > 0 ? sys / cpu : 0;
  report(st, "vornu_path", seconds, cpu, wall);
}
BENCHMARK(BM_Vornu_WriterPath_Hour48kStereo)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same hour as the capture side hands it over: each packet written into the place the
// writer's batcher lends, and the batches sent through the channel to the writer's thread. The
// sender keeps the writer fed, as a capture thread delivering a backlog would: it naps 0.2 ms
// whenever 256 packets wait. The CPU of both threads counts, less the naps (a capture thread
// waits on its device instead; nap_cpu_s shows what they cost); sender_cpu_s is the sending
// side's share.
void BM_Vornu_ThreadedWriterPath_Hour48kStereo(benchmark::State& st) {
  const auto second = synthetic_second(48000, 2);
  double seconds = 0, cpu = 0, wall = 0, sys = 0, sender = 0, naps = 0;
  std::uint32_t chunks = 0;
  for (auto _ : st) {
    TempDir dir;
    const MonoTime start = MonoTime{} + 10s;
    auto cw = ChunkWriter::create(dir.path(), Track::Theirs, 30.0, {}, {});
    TrackWriter writer(std::move(*cw), start, make_level_cell(), "bench", Track::Theirs, {});
    auto [tx, rx] = WriterChannel::make();
    WriterBatcher batcher(tx);
    double napped = 0;
    double c0 = cpu_seconds(), w0 = wall_seconds(), s0 = system_cpu_seconds(), t0 = thread_cpu_seconds();
    auto thread = spawn_writer_thread(std::move(rx), std::move(writer));
    if (!thread) {
      st.SkipWithError(thread.error().c_str());
      break;
    }
    for (int k = 0; k < hour_packets; ++k) {
      if (tx.queued() >= 256) {
        const double n0 = thread_cpu_seconds();
        while (tx.queued() >= 256) std::this_thread::sleep_for(200us);
        napped += thread_cpu_seconds() - n0;
      }
      SampleBuffer buf = batcher.lend(960);
      std::memcpy(buf.data(), second.data() + (k % 100) * 960, 960 * sizeof(float));
      const MonoTime at = start + std::chrono::milliseconds(10 * (k + 1));
      batcher.add(buf, 48000, 2, at, std::nullopt);
      batcher.idle(at);
    }
    batcher.flush();
    WriterStats s;
    tx.send(WriterEnd{[&s](WriterStats got) { s = std::move(got); }, start + 3600s});
    sender += thread_cpu_seconds() - t0 - napped;
    naps += napped;
    thread->join();
    sys += system_cpu_seconds() - s0;
    cpu += cpu_seconds() - c0 - napped;
    wall += wall_seconds() - w0;
    chunks = s.chunks;
    if (s.error) st.SkipWithError(s.error->c_str());
    seconds += 3600.0;
  }
  st.counters["chunks"] = chunks;
  st.counters["kernel_cpu_share"] = cpu > 0 ? sys / cpu : 0;
  st.counters["sender_cpu_s"] = seconds > 0 ? sender / (seconds / 3600.0) : 0;
  st.counters["nap_cpu_s"] = seconds > 0 ? naps / (seconds / 3600.0) : 0;
  report(st, "vornu_threaded_path", seconds, cpu, wall);
}
BENCHMARK(BM_Vornu_ThreadedWriterPath_Hour48kStereo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

#ifdef VORNU_HAVE_SOXR
// The same audio: down-mix, libsoxr HQ to 16 kHz, 16-bit conversion, libFLAC in 30 s chunks
// kept in memory (no files at all).
void BM_SoxrHQ_Plus_Libflac_Hour48kStereo(benchmark::State& st) {
  const auto second = synthetic_second(48000, 2);
  double seconds = 0, cpu = 0, wall = 0;
  std::vector<FLAC__int32> wide;
  for (auto _ : st) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_t sx = soxr_create(48000, 16000, 1, &err, &io, &q, &rt);
    std::vector<float> mono(480), out(4096);
    std::vector<std::int16_t> chunk;
    chunk.reserve(496000);
    double c0 = cpu_seconds(), w0 = wall_seconds();
    auto take = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) chunk.push_back(float_to_pcm16(out[i]));
      if (chunk.size() >= 480000) {
        benchmark::DoNotOptimize(libflac_encode(chunk.data(), chunk.size(), wide));
        chunk.clear();
      }
    };
    std::vector<float> packet(960);
    for (int k = 0; k < hour_packets; ++k) {
      // Delivered into a packet buffer, as the writer path gets it.
      std::memcpy(packet.data(), second.data() + (k % 100) * 960, 960 * sizeof(float));
      const float* in = packet.data();
      for (int i = 0; i < 480; ++i) mono[i] = (in[2 * i] + in[2 * i + 1]) / 2.0f;
      size_t idone = 0, odone = 0;
      soxr_process(sx, mono.data(), 480, &idone, out.data(), out.size(), &odone);
      take(odone);
    }
    size_t odone = 0;
    soxr_process(sx, nullptr, 0, nullptr, out.data(), out.size(), &odone);
    take(odone);
    if (!chunk.empty()) benchmark::DoNotOptimize(libflac_encode(chunk.data(), chunk.size(), wide));
    cpu += cpu_seconds() - c0;
    wall += wall_seconds() - w0;
    soxr_delete(sx);
    seconds += 3600.0;
  }
  report(st, "soxr_flac_path", seconds, cpu, wall);
  report_ratio(st, "vornu_path", "soxr_flac_path");
  // CPU of the threaded writer path per CPU of this pair on the same audio (at most 0.9 wanted).
  auto& b = board();
  if (b.count("vornu_threaded_path") && b["vornu_threaded_path"] > 0)
    st.counters["threaded_cpu_ratio"] = b["soxr_flac_path"] / b["vornu_threaded_path"];
}
BENCHMARK(BM_SoxrHQ_Plus_Libflac_Hour48kStereo)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
}  // namespace vornu::bench

#pragma once
// One track's 16 kHz stream: converted to 16-bit, handed to live captions and cut into
// numbered, verified FLAC chunk files in the track's folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/chunks/chunk_file.hpp"
#include "core/recorder/resample.hpp"
#include "core/base/track.hpp"

namespace vornu {

struct ChunkWriterError {
  enum class Kind : std::uint8_t { Write, Invalid, Encode, Format };
  Kind kind;
  std::uint32_t index = 0;             // Write, Invalid, Encode
  std::string text;                    // Write, Invalid, Format
  std::optional<EncodeError> encode;   // Encode
  std::string display() const;
};

// Live-captions sink of a track: converted samples, the stream time of the first one in
// seconds, and whether they are silence inserted for a gap.
using CaptionAudioSink = std::function<void(std::span<const std::int16_t> samples, double start, bool fill)>;
// Told of every chunk written and verified.
using ChunkWrittenFn = std::function<void(std::uint32_t index, const std::filesystem::path& path)>;
// Writes a whole file and flushes it to the disk; tests replace it to simulate a full disk.
using ChunkFileWriter =
    std::function<std::expected<void, std::error_code>(const std::filesystem::path& path, std::string_view bytes)>;

// Float sample to 16-bit: round(v * 32767) half away from zero, clamped; NaN is 0.
std::int16_t float_to_pcm16(float v);
void floats_to_pcm16(std::span<const float> in, std::int16_t* out);

// Used by its writer thread only; its callbacks run on that thread.
class ChunkWriter {
 public:
  static std::expected<ChunkWriter, ChunkWriterError> create(const std::filesystem::path& session_dir, Track track,
                                                             double chunk_seconds, ChunkWrittenFn on_chunk,
                                                             CaptionAudioSink on_samples);

  // Moves `resampled` into the chunk buffer, writing a chunk once it holds `chunk_len`.
  std::expected<void, ChunkWriterError> push_resampled(bool fill);
  // Inserts `count` zero samples at `input_rate`, through the resampler so the gap joins seamlessly.
  std::expected<void, ChunkWriterError> fill_gap(std::uint64_t count, std::uint32_t input_rate);
  // Writes the buffer as the next chunk (padded to 16 samples); on failure the samples are lost
  // and the number is kept for the next chunk.
  std::expected<void, ChunkWriterError> write_chunk();

  std::filesystem::path dir;
  std::uint64_t chunk_len = 0;
  std::vector<std::int16_t> buffer;
  std::vector<float> resampled;
  std::string encoded;  // the last chunk's FLAC bytes; kept for its memory
  std::optional<Resampler> resampler;
  std::uint32_t next_index = 0;
  std::uint64_t frames = 0;
  CaptionAudioSink on_samples;
  ChunkWrittenFn on_chunk;
  std::optional<std::string> last_error;
  ChunkFileWriter file_writer;

  // The track's placement in time and counters, kept by the writer thread.
  double cursor = 0.0;
  double gap_min = 0.1;
  double gap_max = 600.0;
  std::uint32_t gaps = 0;
  double gap_seconds = 0.0;
  double skipped_seconds = 0.0;
  std::uint64_t packets = 0;
  std::uint64_t rejected = 0;
  float level_db = -90.0f;

 private:
  ChunkWriter() = default;
  std::expected<void, ChunkWriterError> fail(ChunkWriterError e);
};

}  // namespace vornu

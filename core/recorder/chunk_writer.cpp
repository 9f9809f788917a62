/*
 * Turns float samples into 16-bit PCM and stores them as numbered FLAC files. Samples wait in
 * `resampled` until push_resampled converts them onto the end of `buffer`, shows them to the
 * caption sink and, once enough have gathered, calls write_chunk. Gaps take the same path as zeros
 * sent through the resampler. write_chunk encodes, writes under a temporary name, renames and
 * verifies, and the chunk callback runs last. `frames` counts the stream's samples and gives the
 * captions their start times.
 */
#include "core/recorder/chunk_writer.hpp"

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/fs.hpp"

namespace vornu {

std::string ChunkWriterError::display() const {
  switch (kind) {
    case Kind::Write: return fmt::format("cannot write chunk {}: {}", index, text);
    case Kind::Invalid: return fmt::format("chunk {} invalid: {}", index, text);
    case Kind::Encode: return fmt::format("cannot encode chunk {}: {}", index, encode ? encode->display() : text);
    case Kind::Format: return fmt::format("unsupported audio format: {}", text);
  }
  return {};
}

// v * 32767 is exact in a double (24 + 15 significant bits), so adding a half and truncating
// rounds it half away from zero exactly; clamping first gives the same result as after.
static inline std::int16_t to_pcm16(float v) {
  // 0.5 becomes 16383.5, then 16384.0 after the half is added, and is stored as 16384; -0.5 gives
  // -16384. Full scale is not symmetric in use: -1.0 gives -32767, and -32768 needs an input below
  // -1.0.
  double x = static_cast<double>(v) * 32767.0;
  // NaN is the one value unequal to itself. It has to go before the cast, since converting NaN to
  // an integer is undefined.
  x = x != x ? 0.0 : x;
  x = x < -32768.0 ? -32768.0 : x;
  x = x > 32767.0 ? 32767.0 : x;
  // The clamp leaves at most 32767.5 or -32768.5 here, and truncation brings both back into the
  // 16-bit range.
  x += x < 0.0 ? -0.5 : 0.5;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(x));
}

std::int16_t float_to_pcm16(float v) { return to_pcm16(v); }

#if defined(__x86_64__) || defined(__i386__)
#define VORNU_HAVE_X86_CONVERT 1
// Sixteen at a time where the processor has 512-bit vectors; the same operations on doubles.
__attribute__((target("avx512f"))) static inline __m256i round8_avx512(__m256 f) {
  const __m512d lo = _mm512_set1_pd(-32768.0), hi = _mm512_set1_pd(32767.0);
  const __m512i half = _mm512_castpd_si512(_mm512_set1_pd(0.5)), sign = _mm512_castpd_si512(_mm512_set1_pd(-0.0));
  __m512d x = _mm512_mul_pd(_mm512_cvtps_pd(f), hi);
  x = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(x, x, _CMP_ORD_Q), x);  // NaN becomes 0
  x = _mm512_min_pd(_mm512_max_pd(x, lo), hi);
  // Copying x's sign bit onto 0.5 adds -0.5 to negative values and 0.5 to the rest without a
  // branch, as the scalar rule does.
  x = _mm512_add_pd(x, _mm512_castsi512_pd(_mm512_or_si512(half, _mm512_and_si512(_mm512_castpd_si512(x), sign))));
  return _mm512_cvttpd_epi32(x);
}

__attribute__((target("avx512f"))) static std::size_t floats_to_pcm16_avx512(const float* p, std::size_t n,
                                                                            std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512i four = _mm512_inserti64x4(_mm512_castsi256_si512(round8_avx512(_mm256_loadu_ps(p + i))),
                                      round8_avx512(_mm256_loadu_ps(p + i + 8)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtsepi32_epi16(four));
  }
  // The count of samples done, a multiple of 16; the caller converts the remainder.
  return i;
}

// Eight at a time with 256-bit vectors; the same operations on doubles.
__attribute__((target("avx"))) static inline __m128i round4_avx(__m256d x) {
  const __m256d lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0);
  const __m256d half = _mm256_set1_pd(0.5), sign = _mm256_set1_pd(-0.0);
  x = _mm256_mul_pd(x, hi);
  x = _mm256_and_pd(x, _mm256_cmp_pd(x, x, _CMP_ORD_Q));  // NaN becomes 0
  x = _mm256_min_pd(_mm256_max_pd(x, lo), hi);
  x = _mm256_add_pd(x, _mm256_or_pd(half, _mm256_and_pd(x, sign)));
  return _mm256_cvttpd_epi32(x);
}

__attribute__((target("avx"))) static std::size_t floats_to_pcm16_avx(const float* p, std::size_t n,
                                                                      std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 f = _mm256_loadu_ps(p + i);
    const __m128i a = round4_avx(_mm256_cvtps_pd(_mm256_castps256_ps128(f)));
    // The upper four floats go second, so the pack below keeps the samples in their input order.
    const __m128i b = round4_avx(_mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
  }
  return i;
}
#endif

// The same rule four samples at a time with the baseline x86-64 vector instructions.
void floats_to_pcm16(std::span<const float> in, std::int16_t* out) {
  const float* p = in.data();
  const std::size_t n = in.size();
  std::size_t i = 0;
#if defined(VORNU_HAVE_X86_CONVERT)
  // The processor is asked once, on the first call, and the answer is kept for later ones.
  static const int width = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx") ? 8 : 4;
  if (width == 16) i = floats_to_pcm16_avx512(p, n, out);
  else if (width == 8) i = floats_to_pcm16_avx(p, n, out);
#endif
#if defined(__SSE2__)
  const __m128d scale = _mm_set1_pd(32767.0), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
  const __m128d half = _mm_set1_pd(0.5), sign = _mm_set1_pd(-0.0);
  auto round2 = [&](__m128d x) {
    x = _mm_mul_pd(x, scale);
    x = _mm_and_pd(x, _mm_cmpord_pd(x, x));  // NaN becomes 0
    x = _mm_min_pd(_mm_max_pd(x, lo), hi);
    x = _mm_add_pd(x, _mm_or_pd(half, _mm_and_pd(x, sign)));  // a half away from zero
    return _mm_cvttpd_epi32(x);
  };
  // Picks up where the wider loop stopped. With 30 samples and 256-bit vectors, 24 are done there,
  // 4 here and the last 2 in the scalar loop, all with equal rounding.
  for (; i + 4 <= n; i += 4) {
    __m128 f = _mm_loadu_ps(p + i);
    __m128i a = round2(_mm_cvtps_pd(f));
    __m128i b = round2(_mm_cvtps_pd(_mm_movehl_ps(f, f)));
    __m128i four = _mm_unpacklo_epi64(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(four, four));
  }
#endif
  for (; i < n; ++i) out[i] = to_pcm16(p[i]);
}

std::expected<ChunkWriter, ChunkWriterError> ChunkWriter::create(const std::filesystem::path& session_dir, Track track,
                                                                 double chunk_seconds, ChunkWrittenFn on_chunk,
                                                                 CaptionAudioSink on_samples) {
  ChunkWriter w;
  w.dir = session_dir / std::string(track_word(track));
  std::error_code ec;
  std::filesystem::create_directories(w.dir, ec);
  if (ec) return std::unexpected(ChunkWriterError{ChunkWriterError::Kind::Write, 0, ec.message(), {}});
  double len = std::round(16000.0 * chunk_seconds);
  // 30 seconds give 480000 samples. Zero, negative or NaN seconds fail the comparison and give 1,
  // so the length is at least one sample.
  w.chunk_len = len >= 1.0 ? static_cast<std::uint64_t>(len) : 1;
  // A chunk is cut after a whole push has been appended, so the buffer can pass `chunk_len`; the
  // extra second of room avoids a reallocation for pushes up to that size.
  w.buffer.reserve(w.chunk_len + 16000);
  w.on_chunk = std::move(on_chunk);
  w.on_samples = std::move(on_samples);
  w.file_writer = [](const std::filesystem::path& p, std::string_view bytes) { return fs::write_file_synced(p, bytes); };
  return w;
}

std::expected<void, ChunkWriterError> ChunkWriter::push_resampled(bool fill) {
  if (resampled.empty()) return {};
  // Converted in place at the end of the chunk buffer; the captions see that same stretch.
  const std::size_t n = resampled.size(), at = buffer.size();
  buffer.resize(at + n);
  floats_to_pcm16(resampled, buffer.data() + at);
  // `frames` does not yet include these samples, so it marks the first of them: 48000 gives a
  // start of 3.0 seconds. The sink must run before write_chunk, which clears the buffer under the
  // span.
  if (on_samples) on_samples(std::span<const std::int16_t>(buffer.data() + at, n), static_cast<double>(frames) / 16000.0, fill);
  frames += n;
  resampled.clear();
  // The whole buffer goes into one chunk, without a split at `chunk_len`: 479000 waiting samples
  // plus 16000 new ones make a chunk of 495000.
  if (buffer.size() >= chunk_len) return write_chunk();
  return {};
}

std::expected<void, ChunkWriterError> ChunkWriter::fill_gap(std::uint64_t count, std::uint32_t input_rate) {
  static const float zeros[4096] = {};
  // About one second of input per push, so a long gap is cut into ordinary chunks instead of
  // growing one huge buffer. At 48000 Hz, 100000 zeros go in as 48000, 48000 and 4000. The minimum
  // of 1 keeps a zero rate from looping forever.
  const std::uint64_t step = std::max<std::uint64_t>(input_rate, 1);
  while (count > 0) {
    resampled.clear();
    std::uint64_t n = std::min(step, count);
    count -= n;
    if (resampler) {
      // Fed in pieces: the resampler's output does not depend on how its input is split.
      for (std::uint64_t left = n; left > 0;) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::size(zeros)));
        resampler->process(std::span<const float>(zeros, piece), resampled);
        left -= piece;
      }
    }
    if (auto r = push_resampled(true); !r) return r;
  }
  return {};
}

std::expected<void, ChunkWriterError> ChunkWriter::fail(ChunkWriterError e) {
  // Drops the samples but leaves `frames` as it is, so later caption times still count the lost
  // stretch.
  buffer.clear();
  last_error = e.display();
  return std::unexpected(std::move(e));
}

std::expected<void, ChunkWriterError> ChunkWriter::write_chunk() {
  if (buffer.empty()) return {};
  if (buffer.size() < min_chunk_samples) {
    // Padding counts as stream time: 10 samples padded to 16 add 6 to `frames`, keeping later
    // start times in step with the audio in the files.
    frames += min_chunk_samples - buffer.size();
    buffer.resize(min_chunk_samples, 0);
  }
  const std::uint32_t index = next_index;
  if (auto e = encode_flac_chunk_into(buffer, encoded); !e)
    return fail(ChunkWriterError{ChunkWriterError::Kind::Encode, index, {}, e.error()});

  const std::string name = chunk_file_name(index);
  const std::filesystem::path final_path = dir / name;
  // The final name appears through the rename, after the bytes are written, so a write cut short
  // leaves a `.part` file and not a broken chunk.
  const std::filesystem::path temp_path = dir / (name + ".part");
  auto write_error = [&](const std::error_code& ec) {
    // A failed clean-up is ignored so that the caller gets the error that caused it.
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    return fail(ChunkWriterError{ChunkWriterError::Kind::Write, index, ec.message(), {}});
  };
  if (auto w = file_writer(temp_path, encoded); !w) return write_error(w.error());
  std::error_code ec;
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) return write_error(ec);
  // The chunk is complete under its name; a failed folder flush only weakens durability.
  (void)fs::sync_directory(dir);

  // Checked before the callback, so a chunk that fails is deleted and not announced.
  if (auto v = verify_chunk_file(final_path); !v) {
    std::error_code ignored;
    std::filesystem::remove(final_path, ignored);
    return fail(ChunkWriterError{ChunkWriterError::Kind::Invalid, index, v.error(), {}});
  }
  buffer.clear();
  // The number advances only after verification and before the callback, which therefore sees the
  // writer ready for its next chunk.
  next_index = index + 1;
  if (on_chunk) on_chunk(index, final_path);
  return {};
}

}  // namespace vornu

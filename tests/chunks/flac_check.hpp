/*
 * Turns a FLAC stream held in memory into samples and header values, together with a verdict on
 * whether the two agree. decode_flac runs a MemoryDecoder over the bytes; libFLAC pulls input
 * through its read callback and hands back metadata, samples and errors through the others, which
 * fill one shared DecodedFlac. The verdict ok is set after finish, and a failed decode is reported
 * in the result, not thrown.
 */
#pragma once
// Decodes a FLAC stream with libFLAC's own decoder and recomputes the MD5 of its samples.
#include <FLAC++/decoder.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vornu::testing {

struct DecodedFlac {
  bool ok = false;
  std::string error;
  std::vector<std::int16_t> samples;
  unsigned sample_rate = 0, channels = 0, bits = 0, min_block = 0, max_block = 0;
  std::uint64_t total_samples = 0;
  std::array<unsigned char, 16> md5{};
};

inline std::array<unsigned char, 16> pcm16_md5(std::span<const std::int16_t> samples) {
  // FLAC's signature covers the samples as little-endian bytes.
  std::vector<unsigned char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
  }
  std::array<unsigned char, 16> out{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

class MemoryDecoder final : public FLAC::Decoder::Stream {
 public:
  // Keeps a view and a reference, not copies: both the bytes and the result must outlive the
  // decoder.
  MemoryDecoder(std::string_view bytes, DecodedFlac& out) : bytes_(bytes), out_(out) {}

 protected:
  // The count in *bytes comes in as the room in buffer and goes out as the number copied, 0 at the
  // end.
  FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override {
    if (pos_ >= bytes_.size()) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    std::size_t n = std::min(*bytes, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  FLAC__StreamDecoderWriteStatus write_callback(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) override {
    // Takes channel 0 alone. A second channel would be left out, and ok would then be false
    // because the MD5 of samples would not match.
    for (unsigned i = 0; i < frame->header.blocksize; ++i) out_.samples.push_back(static_cast<std::int16_t>(buffer[0][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  void metadata_callback(const FLAC__StreamMetadata* m) override {
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& si = m->data.stream_info;
    out_.sample_rate = si.sample_rate;
    out_.channels = si.channels;
    out_.bits = si.bits_per_sample;
    out_.min_block = si.min_blocksize;
    out_.max_block = si.max_blocksize;
    out_.total_samples = si.total_samples;
    std::memcpy(out_.md5.data(), si.md5sum, 16);
  }
  void error_callback(FLAC__StreamDecoderErrorStatus status) override {
    out_.error = FLAC__StreamDecoderErrorStatusString[status];
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  DecodedFlac& out_;
};

inline DecodedFlac decode_flac(std::string_view bytes) {
  DecodedFlac out;
  MemoryDecoder dec(bytes, out);
  // Has to come before init; libFLAC refuses the setting afterwards.
  dec.set_md5_checking(true);
  if (dec.init() != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    out.error = "init";
    return out;
  }
  bool processed = dec.process_until_end_of_stream();
  bool md5_ok = dec.finish();  // false when the decoded samples do not match the signature
  // The signature is compared here as well, because libFLAC skips its own check when the header
  // carries none (all zeros).
  out.ok = processed && md5_ok && out.error.empty() && pcm16_md5(out.samples) == out.md5;
  if (!md5_ok) out.error += " md5 mismatch";
  return out;
}

// A file that cannot be opened gives an empty string, which decode_flac then reports as not ok.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline DecodedFlac decode_flac_file(const std::filesystem::path& p) { return decode_flac(read_file(p)); }

}  // namespace vornu::testing

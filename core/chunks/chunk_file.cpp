/*
 * Encodes 16 kHz mono samples as a FLAC stream in memory and checks such streams by their first 42
 * bytes. The encoder pushes its bytes through the callbacks of MemoryEncoder into the caller's
 * string, and finish() seeks back to complete STREAMINFO. The result then goes through the same
 * header check that verify_chunk_file applies to a file on disk, so an unfinished header is
 * refused in both places.
 */
#include "core/chunks/chunk_file.hpp"
#include "core/system/files.hpp"

#include <FLAC++/encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace vornu {
namespace {

constexpr unsigned chunk_sample_rate = 16000;

// Collects the encoder's output in memory; seeking lets it rewrite STREAMINFO at the end with
// the total sample count and the MD5 signature.
class MemoryEncoder final : public FLAC::Encoder::Stream {
 public:
  // Holds a reference, so the string must outlive the encoder. The write position starts at 0,
  // which expects an empty string.
  explicit MemoryEncoder(std::string& out) : out_(out) {}

 protected:
  FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t) override {
    const char* b = reinterpret_cast<const char*>(buffer);
    // At the end of the string the bytes are appended; anywhere else they overwrite what is there,
    // growing the string only if they run past its end.
    if (pos_ == out_.size()) {
      out_.append(b, bytes);
    } else {  // rewriting the header after a seek
      if (pos_ + bytes > out_.size()) out_.resize(pos_ + bytes);
      std::memcpy(out_.data() + pos_, b, bytes);
    }
    pos_ += bytes;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  FLAC__StreamEncoderSeekStatus seek_callback(FLAC__uint64 offset) override {
    // An offset equal to the size is allowed and means appending; one beyond it would leave a gap
    // of bytes nobody wrote.
    if (offset > out_.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    pos_ = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  FLAC__StreamEncoderTellStatus tell_callback(FLAC__uint64* offset) override {
    *offset = pos_;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

 private:
  std::string& out_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string EncodeError::display() const {
  switch (kind) {
    case Kind::TooShort: return fmt::format("chunk too short: {} samples", count);
    case Kind::Encoder: return fmt::format("flac encoder: {}", text);
  }
  return {};
}

std::string chunk_file_name(std::uint32_t index) { return fmt::format("{:05}.flac", index); }

std::expected<void, std::string> check_flac_header(std::string_view bytes) {
  if (bytes.size() < flac_header_size) return std::unexpected(std::string("too short"));
  if (bytes.substr(0, 4) != "fLaC") return std::unexpected(std::string("not flac"));
  // The 34 bytes of STREAMINFO follow the 4-byte marker and the 4-byte block header: 4 + 4 + 34 =
  // 42.
  auto body = bytes.substr(8, 34);
  if (std::all_of(body.begin(), body.end(), [](char c) { return c == 0; }))
    return std::unexpected(std::string("STREAMINFO is empty (file was not closed before upload)"));
  auto b = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  // The sample count is 36 bits wide: the low half of byte 21, then bytes 22 to 25. For 16000
  // samples byte 24 is 62 and byte 25 is 128, and 62 * 256 + 128 = 16000.
  std::uint64_t total = ((b(21) & 0x0F) << 32) | (b(22) << 24) | (b(23) << 16) | (b(24) << 8) | b(25);
  if (total == 0) return std::unexpected(std::string("STREAMINFO total_samples is 0"));
  return {};
}

std::expected<void, std::string> verify_chunk_file(const std::filesystem::path& path) {
  // Just the header is asked for, so damage in the audio frames after it goes unnoticed here.
  auto head = system::read_prefix(path, flac_header_size);
  if (!head) return std::unexpected(head.error().message());
  return check_flac_header(*head);
}

std::expected<std::string, EncodeError> encode_flac_chunk(std::span<const std::int16_t> samples) {
  std::string out;
  if (auto r = encode_flac_chunk_into(samples, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, EncodeError> encode_flac_chunk_into(std::span<const std::int16_t> samples, std::string& out) {
  // Clearing comes first, so a too short input leaves the buffer empty. After an encoder error it
  // may hold part of a stream; use it only on success.
  out.clear();
  if (samples.size() < min_chunk_samples) return std::unexpected(EncodeError{EncodeError::Kind::TooShort, samples.size(), {}});
  // FLAC frames are never much larger than the raw samples, so this is at most one allocation.
  out.reserve(samples.size() * 2 + 8192);
  MemoryEncoder enc(out);
  auto encoder_error = [&](std::string text) {
    return std::unexpected(EncodeError{EncodeError::Kind::Encoder, 0, std::move(text)});
  };
  // The settings must be made before init(), and the chain stops at the first one refused.
  bool ok = enc.set_channels(1) && enc.set_bits_per_sample(16) && enc.set_sample_rate(chunk_sample_rate) &&
            enc.set_compression_level(5) && enc.set_blocksize(flac_block_size) &&
            enc.set_total_samples_estimate(samples.size());
  if (!ok) return encoder_error(enc.get_state().as_cstring());
  if (auto st = enc.init(); st != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return encoder_error(FLAC__StreamEncoderInitStatusString[st]);
  // Widened one block at a time so the encode needs no sample-sized scratch.
  FLAC__int32 block[flac_block_size];
  for (std::size_t at = 0; at < samples.size(); at += flac_block_size) {
    // The last block may be shorter: 10000 samples go in as 4096, 4096 and 1808.
    std::size_t n = std::min<std::size_t>(flac_block_size, samples.size() - at);
    for (std::size_t i = 0; i < n; ++i) block[i] = samples[at + i];
    // One channel: the planar call copies the block whole, the interleaved one sample by sample.
    const FLAC__int32* channels[1] = {block};
    if (!enc.process(channels, static_cast<uint32_t>(n))) {
      // The message is copied before finish(), which resets the encoder's state.
      std::string text = enc.get_state().resolved_as_cstring(enc);
      enc.finish();
      return encoder_error(std::move(text));
    }
  }
  // Until finish() has run, the last frame may be unwritten and STREAMINFO lacks its final totals.
  if (!enc.finish()) return encoder_error(enc.get_state().resolved_as_cstring(enc));
  if (auto h = check_flac_header(out); !h)
    return encoder_error(fmt::format("encoder produced an invalid header: {}", h.error()));
  return {};
}

}  // namespace vornu

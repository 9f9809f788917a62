#pragma once
// The chunk file format shared by the recorder, which writes chunks, and the uploader, which
// checks them before sending: numbered 16 kHz mono 16-bit FLAC files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vornu {

struct EncodeError {
  enum class Kind : std::uint8_t { TooShort, Encoder };
  Kind kind;
  std::uint64_t count = 0;  // TooShort: the sample count
  std::string text;         // Encoder: the encoder's message
  std::string display() const;
};

inline constexpr std::size_t flac_header_size = 42;
inline constexpr unsigned flac_block_size = 4096;
inline constexpr std::size_t min_chunk_samples = 16;

// A complete 16 kHz mono 16-bit FLAC stream with total samples and MD5 in STREAMINFO.
std::expected<std::string, EncodeError> encode_flac_chunk(std::span<const std::int16_t> samples);
// The same into a buffer the caller keeps, so repeated chunks reuse its memory.
std::expected<void, EncodeError> encode_flac_chunk_into(std::span<const std::int16_t> samples, std::string& out);
// "too short", "not flac", "STREAMINFO is empty (file was not closed before upload)" or
// "STREAMINFO total_samples is 0"; the metadata block header itself is not examined.
std::expected<void, std::string> check_flac_header(std::string_view bytes);
std::expected<void, std::string> verify_chunk_file(const std::filesystem::path& path);

// "00007.flac"; numbers of six digits and more keep all their digits.
std::string chunk_file_name(std::uint32_t index);

}  // namespace vornu

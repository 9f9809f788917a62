#pragma once
// A PNG reader for the program's own images: 8-bit RGBA (colour type 6) or RGB (type 2), not
// interlaced, every filter, zlib's deflate. Anything else, and any damaged file, is refused with
// a text; the size is bounded before anything is allocated.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vornu::image {

struct Rgba {
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t max_png_side = 4096;

std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> file);

// The raw deflate stream's bytes (RFC 1951), at most `max_out` of them.
std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> in, std::size_t max_out);

}  // namespace vornu::image

/*
 * Builds small PNG files byte by byte and checks what the decoder makes of them, so that no sample
 * files are needed. Pixels from a fixed formula go through the encoder here, which filters the
 * rows, wraps them in stored deflate blocks and frames the chunks with their checksums; the
 * decoder must give the same pixels back. The refusal tests alter such a file and compare the
 * exact error text. Separate tests feed raw deflate bytes to the inflater and sample pixels of the
 * embedded tray images.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/windows/tray_images.hpp"
#include "core/image/png.hpp"

namespace vornu::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG stores its integers: 13 becomes 0, 0, 0, 13.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The CRC-32 of PNG chunks, worked out bit by bit without a table.
std::uint32_t crc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The subtraction turns the low bit into a mask, all ones or zero, so the polynomial is
    // applied exactly when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The length counts the data alone, while the checksum covers type and data; hence the two are
// joined before the sum is taken.
void chunk(Bytes& png, const std::string& type, const Bytes& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  Bytes td(type.begin(), type.end());
  td.insert(td.end(), data.begin(), data.end());
  png.insert(png.end(), td.begin(), td.end());
  put32(png, crc(td.data(), td.size()));
}

// Picks the neighbour nearest to a + b - c, ties going to a, then b. The order matters, as the
// decoder must make the same choice. With a = 10, b = 20, c = 15 the estimate is 15, so c is
// returned.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// A PNG of the pixels (3 or 4 channels), each row filtered with filters[row % size], the data in
// stored deflate blocks of at most `block` bytes.
Bytes encode(std::uint32_t w, std::uint32_t h, int channels, const Bytes& pixels, const std::vector<int>& filters,
             std::size_t block = 65535) {
  Bytes raw;
  const std::size_t stride = std::size_t(w) * channels;
  for (std::uint32_t y = 0; y < h; ++y) {
    int f = filters[y % filters.size()];
    raw.push_back(static_cast<std::uint8_t>(f));
    for (std::size_t i = 0; i < stride; ++i) {
      int x = pixels[y * stride + i];
      // The neighbour to the left is the same channel of the previous pixel, hence `channels`
      // bytes back. Neighbours outside the image count as 0.
      int a = i >= std::size_t(channels) ? pixels[y * stride + i - channels] : 0;
      int b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      int c = (y > 0 && i >= std::size_t(channels)) ? pixels[(y - 1) * stride + i - channels] : 0;
      int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
      // The difference wraps modulo 256: a byte of 5 predicted as 10 is stored as 251, and adding
      // 10 again gives 5.
      raw.push_back(static_cast<std::uint8_t>(x - pred));
    }
  }
  Bytes z{0x78, 0x01};
  // The `at == 0` test lets an image without rows still get one empty final block, which keeps the
  // stream well formed.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += block) {
    std::size_t n = std::min(block, raw.size() - at);
    // A stored block starts with its final flag, then the length and its complement, low byte
    // first. A length of 100 gives 100, 0, 155, 255. Two bytes hold the length, so `block` must
    // not exceed 65535.
    z.push_back(at + n >= raw.size() ? 1 : 0);
    z.push_back(n & 0xFF);
    z.push_back(n >> 8);
    z.push_back(~n & 0xFF);
    z.push_back((~n >> 8) & 0xFF);
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    if (raw.empty()) break;
  }
  z.insert(z.end(), {0, 0, 0, 0});  // the Adler checksum, not read
  Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // 8 bits a channel, then colour type 6 for RGBA or 2 for RGB; the closing zeros are compression,
  // filter method and interlace.
  ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "tEXt", Bytes{'a', 0, 'b'});  // an ancillary chunk is passed over
  // The data split over two chunks, as encoders may.
  Bytes first(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2)), second(z.begin() + first.size(), z.end());
  // The cut ignores block and row borders, so the two parts make sense to the inflater just as one
  // joined stream.
  chunk(png, "IDAT", first);
  chunk(png, "IDAT", second);
  chunk(png, "IEND", {});
  return png;
}

// Repeatable bytes that vary from pixel to pixel and wrap at 256: index 7 gives 259 + 11 = 270,
// stored as 14.
Bytes pattern(std::uint32_t w, std::uint32_t h, int channels) {
  Bytes p(std::size_t(w) * h * channels);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 37 + i / 7 * 11) & 0xFF);
  return p;
}

TEST(Png, EveryFilterAndBothColourTypesReadBackAsTheirPixels) {
  struct Case {
    int channels;
    std::vector<int> filters;
    std::size_t block;
  };
  // The small block sizes make rows straddle deflate blocks: nine rows of 1 + 52 bytes are 477,
  // which blocks of 7 split into 69. The last case starts with Paeth, on a row that has none above
  // it.
  for (const Case& c : {Case{4, {0}, 65535}, Case{4, {1}, 65535}, Case{4, {2}, 65535}, Case{4, {3}, 100},
                        Case{4, {4}, 65535}, Case{4, {0, 1, 2, 3, 4}, 7}, Case{3, {4, 3, 2, 1, 0}, 65535}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, first filter " << c.filters[0]);
    // Width and height differ, so swapping them would show.
    const std::uint32_t w = 13, h = 9;
    auto pixels = pattern(w, h, c.channels);
    auto img = decode_png(encode(w, h, c.channels, pixels, c.filters, c.block));
    ASSERT_TRUE(img.has_value()) << img.error();
    ASSERT_EQ(img->width, w);
    ASSERT_EQ(img->height, h);
    ASSERT_EQ(img->pixels.size(), std::size_t(w) * h * 4);
    for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
      // The decoder gives four channels whatever the file holds, so the two sides are indexed with
      // different steps; RGB pixels must come back with alpha 255.
      for (int k = 0; k < c.channels; ++k) ASSERT_EQ(img->pixels[p * 4 + k], pixels[p * c.channels + k]) << p;
      if (c.channels == 3) {
        ASSERT_EQ(img->pixels[p * 4 + 3], 255);
      }
    }
  }
}

TEST(Png, DamagedOrUnsupportedFilesAreRefusedWithAText) {
  auto good = encode(4, 4, 4, pattern(4, 4, 4), {0});
  // Each change works on a fresh copy, so the cases don't affect one another.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // Rewrites the IHDR chunk's field at `offset` and its checksum.
  auto header = [&](std::size_t offset, std::uint8_t value) {
    return with([&](Bytes& b) {
      // The IHDR data starts at byte 16, after the signature (8), length (4) and type (4). The sum
      // covers 17 bytes from the type on and sits at 29. Without renewing it, the decoder would
      // report a damaged chunk instead of the field under test.
      b[16 + offset] = value;
      std::uint32_t c = crc(&b[12], 17);
      for (int i = 0; i < 4; ++i) b[29 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
    });
  };
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "not a PNG file"},
      {"another format", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "not a PNG file"},
      {"cut short", Bytes(good.begin(), good.begin() + 40), "the PNG file ends early"},
      {"checksum", with([](Bytes& b) { b[20] ^= 1; }), "a damaged PNG chunk"},
      {"16 bits", header(8, 16), "only 8-bit RGB or RGBA PNG images without interlace are read"},
      {"palette", header(9, 3), "only 8-bit RGB or RGBA PNG images without interlace are read"},
      {"interlaced", header(12, 1), "only 8-bit RGB or RGBA PNG images without interlace are read"},
      {"too wide", header(0, 1), "the PNG image's size is out of range"},  // 16M pixels wide
      {"no size", with([&](Bytes& b) {
         Bytes z = encode(0, 0, 4, {}, {0});
         b = z;
       }),
       "the PNG image's size is out of range"},
  };
  for (const auto& c : cases) {
    auto r = decode_png(c.file);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The image data's length must be exactly the rows': one row short or one byte over fails.
  auto short_data = encode(4, 3, 4, pattern(4, 3, 4), {0});
  auto r = decode_png(with([&](Bytes& b) {
    // Claims 4 rows, carries 3.
    Bytes s = short_data;
    // Byte 7 of the IHDR data is the low byte of the height. A row takes 1 + 16 bytes, so 51 are
    // carried where 68 are due.
    s[16 + 7] = 4;
    std::uint32_t c = crc(&s[12], 17);
    for (int i = 0; i < 4; ++i) s[29 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
    b = s;
  }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the PNG image data does not match its size");
  auto over = decode_png(with([&](Bytes& b) {
    Bytes s = short_data;  // claims 2 rows, carries 3
    // Here 34 bytes are due and 51 arrive; the error text is the one the inflater gives when its
    // output bound is passed.
    s[16 + 7] = 2;
    std::uint32_t c = crc(&s[12], 17);
    for (int i = 0; i < 4; ++i) s[29 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
    b = s;
  }));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "the image data is larger than its size");
}

TEST(Inflate, FixedAndStoredBlocksAndBackReferences) {
  // zlib's raw deflate of "a" and of "abc" six times (fixed codes, a back reference).
  auto a = inflate(Bytes{75, 4, 0}, 100);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(std::string(a->begin(), a->end()), "a");
  // Decodes as the letters "abca" and then a copy of 14 bytes from distance 3. The copy overlaps
  // its own output, so it has to go forward byte by byte.
  auto abc = inflate(Bytes{75, 76, 74, 78, 68, 69, 0}, 100);
  ASSERT_TRUE(abc.has_value()) << abc.error();
  EXPECT_EQ(std::string(abc->begin(), abc->end()), "abcabcabcabcabcabc");
  struct Case {
    const char* what;
    Bytes in;
    std::size_t max;
    std::string error;
  };
  // The second argument caps the output: 18 letters don't fit in 10. The stored block fails
  // because the complement of 3 would be 0xFC, 0xFF, and the last case asks for a copy at distance
  // 1 before anything is written.
  for (const Case& c : {Case{"bound", Bytes{75, 76, 74, 78, 68, 69, 0}, 10, "the image data is larger than its size"},
                        Case{"cut", Bytes{75, 76}, 100, "a damaged deflate code"},
                        Case{"block type 3", Bytes{0x07}, 100, "a damaged deflate block type"},
                        Case{"stored length", Bytes{0x01, 3, 0, 0, 0, 'x', 'y', 'z'}, 100, "a damaged stored block"},
                        Case{"distance before start", Bytes{0x03, 0x02}, 100, "a deflate distance before the start"}}) {
    auto r = inflate(c.in, c.max);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(Png, TheTraysEmbeddedImagesAre64By64RgbaWithTheRecordingDotTopRight) {
  auto idle = decode_png(app::tray_idle_png());
  auto recording = decode_png(app::tray_recording_png());
  ASSERT_TRUE(idle.has_value()) << idle.error();
  ASSERT_TRUE(recording.has_value()) << recording.error();
  for (const auto* img : {&*idle, &*recording}) {
    EXPECT_EQ(img->width, 64u);
    EXPECT_EQ(img->height, 64u);
  }
  // Points at a pixel's four bytes, R, G, B, A; the row step of 64 relies on the width checked
  // above.
  auto at = [](const Rgba& img, int x, int y) { return &img.pixels[(std::size_t(y) * 64 + x) * 4]; };
  // Rounded corners are clear; the middle of the square is opaque.
  EXPECT_EQ(at(*idle, 0, 63)[3], 0);
  EXPECT_EQ(at(*idle, 32, 60)[3], 255);
  // The dot: red where the idle image is the square's purple.
  const auto* dot = at(*recording, 50, 14);
  // Bounds rather than exact colours, so slight changes of shade still pass.
  EXPECT_GT(dot[0], 200);
  EXPECT_LT(dot[2], 100);
  const auto* plain = at(*idle, 50, 14);
  EXPECT_LT(plain[0], 150);
  EXPECT_GT(plain[2], 150);
  // Away from the dot both are the same image.
  EXPECT_EQ(std::vector<std::uint8_t>(at(*idle, 0, 40), at(*idle, 0, 64)),
            std::vector<std::uint8_t>(at(*recording, 0, 40), at(*recording, 0, 64)));
}

}  // namespace
}  // namespace vornu::image

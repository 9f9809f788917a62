/*
 * Turns the bytes of a PNG file into RGBA pixels. decode_png walks the chunks, checks each CRC and
 * joins the IDAT data, which inflate then unpacks to exactly the size the header promises; after
 * that the row filters are undone and RGB is widened to RGBA. inflate reads block after block
 * through one bit reader and appends to one output, so a match may reach back into earlier blocks.
 * Failures come back as a text, without a partial image.
 */
#include "core/image/png.hpp"

#include <boost/crc.hpp>

#include <array>
#include <cstdlib>
#include <cstring>

namespace vornu::image {

namespace {

// Reads bits from the lowest of each byte upward. pos_ and bit_ name the next unread bit, with
// bit_ staying within 0 to 7.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> in) : in_(in) {}
  // -1 past the end.
  int bit() {
    if (pos_ >= in_.size()) return -1;
    int b = (in_[pos_] >> bit_) & 1;
    if (++bit_ == 8) {
      bit_ = 0;
      ++pos_;
    }
    return b;
  }
  // The first bit read becomes the lowest of the result: the bits 0, 1, 1 give 6. With n = 0 it
  // succeeds and gives 0, which the length and distance codes without extra bits rely on.
  bool bits(int n, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      int b = bit();
      if (b < 0) return false;
      out |= std::uint32_t(b) << i;
    }
    return true;
  }
  void align() {
    if (bit_ != 0) {
      bit_ = 0;
      ++pos_;
    }
  }
  std::size_t pos() const { return pos_; }
  // Moves by whole bytes and leaves bit_ alone, so align() has to come first.
  void skip(std::size_t n) { pos_ += n; }
  std::span<const std::uint8_t> in() const { return in_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  int bit_ = 0;
};

// A canonical Huffman code: counts per length and the symbols in code order.
struct Huffman {
  std::array<std::uint16_t, 16> count{};
  std::vector<std::uint16_t> symbol;
};

// Builds the decoding tables from one code length per symbol, each 0 to 15, where 0 means the
// symbol is unused. Codes that leave some bit patterns unassigned are accepted.
bool make_huffman(const std::uint8_t* lengths, int n, Huffman& h) {
  h.count.fill(0);
  for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
  h.count[0] = 0;
  // Counts the codes still free at each length. Lengths 1, 2, 2 leave 1 and then 0; a third code
  // of length 2 would make it -1.
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;  // over-subscribed
  }
  std::array<std::uint16_t, 16> offs{};
  // offs holds where the symbols of each length begin. Lengths 2, 1, 2 for symbols 0, 1, 2 give
  // the order 1, 0, 2: by length first, then by symbol.
  for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + h.count[len];
  h.symbol.assign(n, 0);
  for (int i = 0; i < n; ++i)
    if (lengths[i]) h.symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
  return true;
}

// Adds one bit at a time until the code falls among those of the current length. With lengths 2,
// 1, 2 the bits 1, 0 miss the single one-bit code, then match the first two-bit code, which is
// symbol 0. Gives -1 when the input ends or 15 bits match nothing.
int decode_symbol(Bits& b, const Huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    int bit = b.bit();
    if (bit < 0) return -1;
    code |= bit;
    int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

// Each base is paired with a number of extra bits that are added to it. Symbol 266 has index 9, so
// its base is 13 and one extra bit makes the length 13 or 14.
constexpr std::uint16_t len_base[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                      35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t len_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t dist_base[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t dist_extra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes one block's symbols up to its end symbol, 256, where it returns an empty text for
// success. The size limit is tested before each write, so out never grows past max_out.
std::string codes(Bits& b, const Huffman& lit, const Huffman& dist, std::vector<std::uint8_t>& out, std::size_t max_out) {
  for (;;) {
    int sym = decode_symbol(b, lit);
    if (sym < 0) return "a damaged deflate code";
    if (sym < 256) {
      if (out.size() >= max_out) return "the image data is larger than its size";
      out.push_back(static_cast<std::uint8_t>(sym));
      continue;
    }
    if (sym == 256) return {};
    sym -= 257;
    // The fixed code assigns codes to symbols 286 and 287 too, which have no entry in the length
    // tables.
    if (sym >= 29) return "a damaged deflate length";
    std::uint32_t extra = 0;
    if (!b.bits(len_extra[sym], extra)) return "the deflate data ends early";
    std::size_t len = len_base[sym] + extra;
    int ds = decode_symbol(b, dist);
    if (ds < 0 || ds >= 30) return "a damaged deflate distance";
    if (!b.bits(dist_extra[ds], extra)) return "the deflate data ends early";
    std::size_t d = dist_base[ds] + extra;
    if (d > out.size()) return "a deflate distance before the start";
    if (out.size() + len > max_out) return "the image data is larger than its size";
    std::size_t from = out.size() - d;
    // Copied byte by byte because source and target may overlap: distance 1 with length 5 repeats
    // the last byte five times.
    for (std::size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> in, std::size_t max_out) {
  Bits b(in);
  std::vector<std::uint8_t> out;
  std::uint32_t last = 0, type = 0;
  do {
    if (!b.bits(1, last) || !b.bits(2, type)) return std::unexpected(std::string("the deflate data ends early"));
    if (type == 0) {
      // A stored block begins at the next whole byte, with its length and the complement of that
      // length.
      b.align();
      auto rest = in.subspan(std::min(b.pos(), in.size()));
      if (rest.size() < 4) return std::unexpected(std::string("the deflate data ends early"));
      std::size_t len = rest[0] | (rest[1] << 8);
      std::size_t nlen = rest[2] | (rest[3] << 8);
      // For a length of 5 the second value must be 0xFFFA.
      if ((len ^ 0xFFFF) != nlen) return std::unexpected(std::string("a damaged stored block"));
      if (rest.size() < 4 + len) return std::unexpected(std::string("the deflate data ends early"));
      if (out.size() + len > max_out) return std::unexpected(std::string("the image data is larger than its size"));
      out.insert(out.end(), rest.begin() + 4, rest.begin() + 4 + static_cast<std::ptrdiff_t>(len));
      b.skip(4 + len);
      // In this loop continue goes to the test of last, so a final stored block still ends the
      // stream.
      continue;
    }
    Huffman lit, dist;
    // Holds the literal lengths followed directly by the distance lengths, at most 286 + 30 = 316
    // entries.
    std::uint8_t lengths[320]{};
    if (type == 1) {
      int i = 0;
      for (; i < 144; ++i) lengths[i] = 8;
      for (; i < 256; ++i) lengths[i] = 9;
      for (; i < 280; ++i) lengths[i] = 7;
      for (; i < 288; ++i) lengths[i] = 8;
      // The results need no check: these constant lengths fill the literal code exactly, and 30
      // five-bit distance codes fit in the 32 possible.
      make_huffman(lengths, 288, lit);
      for (i = 0; i < 30; ++i) lengths[i] = 5;
      make_huffman(lengths, 30, dist);
    } else if (type == 2) {
      std::uint32_t nlen = 0, ndist = 0, ncode = 0;
      if (!b.bits(5, nlen) || !b.bits(5, ndist) || !b.bits(4, ncode))
        return std::unexpected(std::string("the deflate data ends early"));
      nlen += 257;
      ndist += 1;
      ncode += 4;
      if (nlen > 286 || ndist > 30) return std::unexpected(std::string("a damaged deflate header"));
      // The lengths arrive in this order, and those beyond ncode stay 0, meaning unused.
      static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
      std::uint8_t cl[19]{};
      for (std::uint32_t i = 0; i < ncode; ++i) {
        std::uint32_t v = 0;
        if (!b.bits(3, v)) return std::unexpected(std::string("the deflate data ends early"));
        cl[order[i]] = static_cast<std::uint8_t>(v);
      }
      Huffman lencode;
      if (!make_huffman(cl, 19, lencode)) return std::unexpected(std::string("a damaged deflate header"));
      std::uint32_t n = 0;
      // Literal and distance lengths are read as one run, because a repeat may cross from the
      // first group into the second. They are split again at nlen below.
      while (n < nlen + ndist) {
        int sym = decode_symbol(b, lencode);
        if (sym < 0) return std::unexpected(std::string("a damaged deflate header"));
        if (sym < 16) {
          lengths[n++] = static_cast<std::uint8_t>(sym);
          continue;
        }
        std::uint8_t value = 0;
        std::uint32_t repeat = 0;
        // Symbol 16 repeats the previous length 3 to 6 times, so it cannot come first. 17 writes 3
        // to 10 zeros and 18 writes 11 to 138.
        if (sym == 16) {
          if (n == 0) return std::unexpected(std::string("a damaged deflate header"));
          value = lengths[n - 1];
          if (!b.bits(2, repeat)) return std::unexpected(std::string("the deflate data ends early"));
          repeat += 3;
        } else if (sym == 17) {
          if (!b.bits(3, repeat)) return std::unexpected(std::string("the deflate data ends early"));
          repeat += 3;
        } else {
          if (!b.bits(7, repeat)) return std::unexpected(std::string("the deflate data ends early"));
          repeat += 11;
        }
        if (n + repeat > nlen + ndist) return std::unexpected(std::string("a damaged deflate header"));
        while (repeat--) lengths[n++] = value;
      }
      // Without a code for symbol 256 the block could not end properly.
      if (lengths[256] == 0) return std::unexpected(std::string("a damaged deflate header"));
      if (!make_huffman(lengths, int(nlen), lit) || !make_huffman(lengths + nlen, int(ndist), dist))
        return std::unexpected(std::string("a damaged deflate header"));
    } else {
      return std::unexpected(std::string("a damaged deflate block type"));
    }
    if (auto e = codes(b, lit, dist, out, max_out); !e.empty()) return std::unexpected(e);
  } while (!last);
  return out;
}

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Uses the CRC parameters that PNG prescribes.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  boost::crc_32_type crc;
  crc.process_bytes(p, n);
  return crc.checksum();
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For 10, 20 and 12 the
// target is 18, so b = 20 wins.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::expected<Rgba, std::string> decode_png(std::span<const std::uint8_t> file) {
  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0)
    return std::unexpected(std::string("not a PNG file"));
  std::size_t pos = 8;
  Rgba img;
  int channels = 0;
  bool header = false, end = false;
  std::vector<std::uint8_t> idat;
  while (!end) {
    // Length, type and CRC take 4 bytes each. pos stays within the file, so the subtraction cannot
    // wrap.
    if (file.size() - pos < 12) return std::unexpected(std::string("the PNG file ends early"));
    std::uint32_t len = be32(&file[pos]);
    if (len > file.size() - pos - 12) return std::unexpected(std::string("the PNG file ends early"));
    const std::uint8_t* type = &file[pos + 4];
    const std::uint8_t* data = &file[pos + 8];
    // The CRC covers the type and the data but not the length.
    if (crc32(type, len + 4) != be32(data + len)) return std::unexpected(std::string("a damaged PNG chunk"));
    std::string name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR") {
      if (header || len != 13) return std::unexpected(std::string("a damaged PNG header"));
      img.width = be32(data);
      // The limit on both sides also bounds the memory: at most (4096 * 4 + 1) * 4096 bytes of
      // filtered rows.
      img.height = be32(data + 4);
      if (img.width == 0 || img.height == 0 || img.width > max_png_side || img.height > max_png_side)
        return std::unexpected(std::string("the PNG image's size is out of range"));
      if (data[8] != 8 || (data[9] != 6 && data[9] != 2) || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return std::unexpected(std::string("only 8-bit RGB or RGBA PNG images without interlace are read"));
      channels = data[9] == 6 ? 4 : 3;
      header = true;
    } else if (name == "IDAT") {
      if (!header) return std::unexpected(std::string("a damaged PNG file"));
      // One zlib stream may be cut at any byte between IDAT chunks, so it is joined before
      // unpacking.
      idat.insert(idat.end(), data, data + len);
    } else if (name == "IEND") {
      end = true;
    } else if (!(type[0] & 0x20)) {
      // An upper-case first letter marks a chunk a reader must understand; the lower-case ones are
      // skipped.
      return std::unexpected("an unknown critical PNG chunk " + name);
    }
    pos += 12 + len;
  }
  if (!header || idat.size() < 6) return std::unexpected(std::string("a damaged PNG file"));
  // zlib: the method byte and flags, then the deflate stream (its checksum is not needed here).
  if ((idat[0] & 0x0F) != 8 || ((idat[0] << 8) | idat[1]) % 31 != 0 || (idat[1] & 0x20))
    return std::unexpected(std::string("a damaged PNG data stream"));
  // Each row carries one filter byte before its pixels: an RGB row 2 pixels wide has a stride of 6
  // and takes 7 bytes.
  const std::size_t stride = std::size_t(img.width) * channels;
  const std::size_t raw_size = (stride + 1) * img.height;
  auto raw = inflate(std::span(idat).subspan(2), raw_size);
  if (!raw) return std::unexpected(raw.error());
  // inflate already refuses too much data; this refuses too little, so that each row below can be
  // read whole.
  if (raw->size() != raw_size) return std::unexpected(std::string("the PNG image data does not match its size"));
  // The row above the first one counts as zeros.
  std::vector<std::uint8_t> prior(stride, 0), row(stride);
  img.pixels.resize(std::size_t(img.width) * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const std::uint8_t* line = raw->data() + y * (stride + 1);
    std::uint8_t filter = line[0];
    if (filter > 4) return std::unexpected(std::string("a damaged PNG filter"));
    for (std::size_t i = 0; i < stride; ++i) {
      // a is the same channel of the pixel to the left, b the one above and c the one above left,
      // all already unfiltered. To the left of the first pixel they count as 0.
      int a = i >= std::size_t(channels) ? row[i - channels] : 0;
      int b = prior[i];
      int c = i >= std::size_t(channels) ? prior[i - channels] : 0;
      int x = line[1 + i];
      int v = filter == 0 ? x : filter == 1 ? x + a : filter == 2 ? x + b : filter == 3 ? x + (a + b) / 2 : x + paeth(a, b, c);
      // Sums are kept modulo 256: 200 + 100 gives 44.
      row[i] = static_cast<std::uint8_t>(v);
    }
    for (std::uint32_t xx = 0; xx < img.width; ++xx) {
      auto* out = &img.pixels[(std::size_t(y) * img.width + xx) * 4];
      const auto* in = &row[std::size_t(xx) * channels];
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = channels == 4 ? in[3] : 255;
    }
    // The finished row becomes the one above; the old buffer is overwritten completely by the next
    // row.
    prior.swap(row);
  }
  return img;
}

}  // namespace vornu::image

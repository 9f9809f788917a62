/*
 * Converts text between UTF-16 and UTF-8 by way of single code points. Both UTF-16 readers share
 * one decoder and differ in the replacement they hand it: zero makes a lone surrogate fail the
 * whole text, U+FFFD lets decoding go on.
 */
#include "capture/windows/utf16.hpp"

namespace vornu::capture {
namespace {

// Writes one code point as one to four bytes: the lead byte carries the top bits, each later byte
// six more. U+20AC becomes E2 82 AC.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes; an unpaired surrogate gives `bad` (false return when `bad` is 0).
bool decode(std::u16string_view s, std::string& out, char32_t bad) {
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // The length is tested before the second unit is read. D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (bad == 0) return false;
      put_utf8(out, bad);
    } else {
      put_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> utf16_to_utf8(std::u16string_view s) {
  std::string out;
  if (!decode(s, out, 0)) return std::unexpected(std::string("invalid utf-16: lone surrogate found"));
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  decode(s, out, 0xFFFD);
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
    else if ((c >> 3) == 0x1E) { cp = c & 0x07; len = 4; }
    else { out.push_back(u'\uFFFD'); ++i; continue; }
    // A sequence cut off by the end of the text gives one U+FFFD, and no byte past the end is
    // read.
    if (i + len > s.size()) { out.push_back(u'\uFFFD'); break; }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // The 20 bits left are split into two tens: U+1F600 leaves 0xF600, which gives D83D DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

}  // namespace vornu::capture

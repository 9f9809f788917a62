/*
 * Cuts and trims UTF-8 text by character while stepping through bytes, for input that is valid
 * UTF-8. The trim returns a view into the caller's text, which must outlive the result.
 */
#include "core/api/utf8.hpp"

namespace vornu::api {

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool continuation = (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    if (!continuation) {
      // The cut falls on the lead byte of the character after the nth, so "aéb" with n = 2 gives
      // the three bytes of "aé".
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

}  // namespace vornu::api

namespace vornu::api {
namespace {

// Decodes the scalar value starting at `i` (assumes valid UTF-8, as the JSON reader ensures).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits: 0xE3 has n = 3, 0xFF >> 4 is 0x0F, and E3 80 80
  // decodes to U+3000.
  char32_t c = b & (0xFF >> (n + 1));
  for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = static_cast<std::size_t>(n);
  return c;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t len;
    if (!is_white(decode_at(s, 0, len))) break;
    // A sequence cut short by the end of the text still reports its full length, hence the bound.
    s.remove_prefix(std::min(len, s.size()));
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!is_white(decode_at(s, start, len))) break;
    s = s.substr(0, start);
  }
  return s;
}

}  // namespace vornu::api

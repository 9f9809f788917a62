/*
 * Decodes, measures, cuts, trims and converts text, and prepares text for logs. utf8_decode is the
 * base of the UTF-8 functions: it reports a length of at least one byte even for broken input, so
 * loops that advance by that length always end and cuts fall between characters. append_utf8 is
 * its counterpart and builds the output of the UTF-16 conversions. The cuts and trims return views
 * into the caller's text, which must outlive them.
 */
#include "core/base/text.hpp"

#include <cctype>

namespace vornu::text {
namespace {

// The character that ends just before `end`, found by walking back over continuation bytes.
Utf8Char decode_before(std::string_view s, std::size_t end) {
  // end must be above 0. At most three steps back are needed, as a character has at most three
  // continuation bytes.
  std::size_t start = end - 1;
  for (std::size_t back = 0; back < 3 && start > 0 &&
                             (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
       ++back)
    --start;
  auto d = utf8_decode(s, start);
  // The character must end exactly at end. For C3 A9 80 the walk reaches C3, which decodes to two
  // bytes and stops short of end, so the stray 80 counts as an invalid character of its own.
  if (d.valid && start + d.len == end) return d;
  return {0xFFFD, 1, false};
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Utf8Char utf8_decode(std::string_view s, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t min;
  char32_t cp;
  // The bytes left out cannot start a character: 80 to BF are continuation bytes, C0 and C1 could
  // only begin overlong forms, and F5 and up would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1, false};
  }
  // pos is inside the text, so the subtraction cannot wrap. A character cut off by the end of the
  // text is invalid.
  if (s.size() - pos < len) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80 for 0, as well as surrogates and values beyond
  // Unicode, so each valid character has a single encoding.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, len, true};
}

// cp is not checked: a surrogate would be written as three bytes that utf8_decode then refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool utf8_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8_decode(text, i);
    // The flag decides and not the value, because a U+FFFD properly encoded in the text is valid.
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += utf8_decode(text, i).len;
  return n;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_chars) {
  // Every character takes at least one byte: a text of no more bytes than that is whole.
  if (text.size() <= max_chars) return text;
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < max_chars; ++n) i += utf8_decode(text, i).len;
  return text.substr(0, i);
}

std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t i = 0;
  while (i < text.size()) {
    auto len = utf8_decode(text, i).len;
    // Stops before a character that would cross the limit: "é" takes two bytes, so "aé" cut to two
    // bytes gives "a".
    if (i + len > max_bytes) break;
    i += len;
  }
  return text.substr(0, i);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  // Of ASCII, White_Space is tab to carriage return and the blank: most ends are decided here.
  const auto ascii_space = [](unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto c = static_cast<unsigned char>(text[begin]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      ++begin;
      continue;
    }
    auto d = utf8_decode(text, begin);
    // An invalid byte is not white space: it ends the trim and stays in the text.
    if (!d.valid || !is_unicode_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  // Stopping at begin gives an empty view for a text that is all white space.
  while (end > begin) {
    const auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      --end;
      continue;
    }
    auto d = decode_before(text, end);
    if (!d.valid || !is_unicode_space(d.cp)) break;
    end -= d.len;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

namespace {

// Uses no locale and leaves bytes of 0x80 and up alone, so lowering never damages a multi-byte
// UTF-8 character.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower_ascii(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

namespace {

// Pairs surrogates; an unpaired one becomes `bad`, or stops the conversion when `bad` is 0.
bool utf16_decode(std::u16string_view text, std::string& out, char32_t bad) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // out already holds the text before the surrogate; utf16_to_utf8 drops it and returns
      // nothing.
      if (bad == 0) return false;
      append_utf8(out, bad);
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  if (!utf16_decode(text, out, 0)) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  utf16_decode(text, out, 0xFFFD);
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8_decode(text, i);
    i += d.len;
    // Values above U+FFFF need two units: U+1F600 leaves 0xF600, whose upper ten bits give D83D
    // and lower ten DE00.
    if (d.cp >= 0x10000) {
      char32_t v = d.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.cp));
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += hex[u >> 4];
          out += hex[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Each round finds the next "://", widens it to the whole address, copies the text before it, then
// the scheme and the host with its port, and goes on after the address. Text without "://" comes
// back unchanged.
std::string error_for_log(std::string_view error) {
  std::string out;
  std::size_t i = 0;
  while (i < error.size()) {
    auto sep = error.find("://", i);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    // Walks back over the characters a scheme may have, but not past i, so text already copied is
    // not copied again.
    while (start > i && (std::isalnum(static_cast<unsigned char>(error[start - 1])) || error[start - 1] == '+' ||
                         error[start - 1] == '-' || error[start - 1] == '.'))
      --start;
    std::size_t host_end = sep + 3;
    while (host_end < error.size() && error[host_end] != '/' && error[host_end] != '?' && error[host_end] != '#' &&
           !std::isspace(static_cast<unsigned char>(error[host_end])) && error[host_end] != '"' &&
           error[host_end] != '\'')
      ++host_end;
    // The user and password part of an authority goes too.
    std::string_view authority = error.substr(sep + 3, host_end - sep - 3);
    // The last "@" counts, so one inside the password cannot leave part of it behind: "a@b@host"
    // is cut to "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::size_t end = host_end;
    while (end < error.size() && !std::isspace(static_cast<unsigned char>(error[end])) && error[end] != '"' &&
           error[end] != '\'')
      ++end;
    out.append(error.substr(i, start - i));
    out.append(error.substr(start, sep + 3 - start));
    out.append(authority);
    // The mark shows that something was cut; an address that ends with its host gets none.
    if (end > host_end) out.append("/…");
    i = end;
  }
  out.append(error.substr(i));
  return out;
}

}  // namespace vornu::text

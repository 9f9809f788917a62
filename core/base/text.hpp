#pragma once
// UTF-8 text helpers: counts and cuts by character (Unicode scalar value) that never split
// one, cuts by bytes at a character boundary, white-space trims, and UTF-16 conversion.
// Bytes that are not valid UTF-8 count as one character each and are never split further.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornu::text {

struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// The character starting at byte `pos` (which must be inside `text`); an invalid byte reads
// as U+FFFD of length one.
Utf8Char utf8_decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

bool utf8_valid(std::string_view text);

// Number of characters.
std::size_t utf8_length(std::string_view text);

// The first `max_chars` characters (all of `text` when it is shorter).
std::string_view utf8_cut(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that ends at a character boundary.
std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes);

// Unicode White_Space: tab to carriage return, blank, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and the ideographic space U+3000.
bool is_unicode_space(char32_t c);

// Removes Unicode white space from both ends.
std::string_view trim(std::string_view text);

// Removes ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage return)
// from both ends.
std::string_view trim_ascii(std::string_view text);

// ASCII letters A-Z to a-z; every other byte stays.
std::string ascii_lower(std::string_view text);
// Equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// The text in double quotes, with quotes, backslashes and control characters escaped by a
// backslash ("\n", "\u{1b}"), as the debug forms of events and failures show it in logs.
std::string debug_quoted(std::string_view text);

// An error text fit for a log line (which is uploaded): every address in it is cut to its
// scheme and host, so no path, query, fragment or user part of a page or a link reaches the log.
std::string error_for_log(std::string_view error);

}  // namespace vornu::text

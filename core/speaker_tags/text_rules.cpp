/*
 * Normalises text with ICU and the base text helpers so that names and labels can be compared and
 * shortened. Words and pieces are found by walking the UTF-8 one decoded character at a time,
 * while lower-casing and grapheme clusters go through UTF-16, because ICU works on that. Cleaning
 * a name builds on the splitting and the clusters: it joins the pieces with single blanks and cuts
 * only between clusters.
 */
#include "core/speaker_tags/text_rules.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <memory>

#include "core/base/text.hpp"

namespace vornu::speaker_tags {

namespace {

struct BreakCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using BreakIterator = std::unique_ptr<UBreakIterator, BreakCloser>;

// Cluster boundaries of a UTF-16 text, the end included; empty when ICU cannot say.
std::vector<std::int32_t> grapheme_ends(const std::u16string& u16) {
  std::vector<std::int32_t> ends;
  if (u16.empty()) return ends;
  UErrorCode err = U_ZERO_ERROR;
  BreakIterator it(ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(u16.data()),
                             static_cast<std::int32_t>(u16.size()), &err));
  if (U_FAILURE(err) || !it) {
    // Without ICU's data every code unit stands alone, which only ever counts more clusters.
    for (std::size_t i = 1; i <= u16.size(); ++i) ends.push_back(static_cast<std::int32_t>(i));
    return ends;
  }
  ubrk_first(it.get());
  // The start, offset 0, is not recorded, so the number of ends equals the number of clusters: an
  // "e" with a combining accent gives the single end 2.
  for (std::int32_t b = ubrk_next(it.get()); b != UBRK_DONE; b = ubrk_next(it.get())) ends.push_back(b);
  return ends;
}

}  // namespace

std::string lowercase(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // Pure ASCII needs neither ICU nor the conversion to UTF-16 and back.
  if (ascii) return text::ascii_lower(text);
  std::u16string src = text::utf8_to_utf16(text);
  std::u16string out(src.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()),
                                  reinterpret_cast<const UChar*>(src.data()),
                                  static_cast<std::int32_t>(src.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // Lower-casing may need more room than the source plus 8 units. ICU then reports the full
      // length, and the second attempt gets that plus one for the terminator.
      out.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<std::size_t>(n));
    return text::utf16_to_utf8_lossy(out);
  }
  // When ICU fails, the text comes back with its case unchanged.
  return std::string(text);
}

std::string_view trim(std::string_view text) { return text::trim(text); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string> lowercase_words(std::string_view input) {
  const std::string lower = lowercase(input);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < lower.size();) {
    const auto ch = text::utf8_decode(lower, i);
    // Bytes that do not decode separate words just as punctuation does; "R2-D2" gives "r2" and
    // "d2".
    if (ch.valid && is_alphanumeric(ch.cp)) {
      word.append(lower, i, ch.len);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it must be cleared before the next word
      // is gathered.
      word.clear();
    }
    i += ch.len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string_view> split_white_space(std::string_view input) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size();) {
    const auto ch = text::utf8_decode(input, i);
    if (ch.valid && text::is_unicode_space(ch.cp)) {
      // The pieces are views into the input and must not outlive it. The check skips the empty
      // piece between two adjacent blanks.
      if (i > start) pieces.push_back(input.substr(start, i - start));
      start = i + ch.len;
    }
    i += ch.len;
  }
  if (input.size() > start) pieces.push_back(input.substr(start));
  return pieces;
}

std::string skip_chars(std::string_view input, std::size_t n) {
  const std::string_view head = text::utf8_cut(input, n);
  // The cut counts characters but its size is in bytes, which is what substr needs to resume on a
  // character boundary.
  return std::string(input.substr(head.size()));
}

std::string clip_to_200_chars(std::string_view input) { return std::string(text::utf8_cut(input, 200)); }

std::size_t grapheme_count(std::string_view input) { return grapheme_ends(text::utf8_to_utf16(input)).size(); }

std::string clean_speaker_name(std::string_view input) {
  std::string joined;
  for (std::string_view piece : split_white_space(input)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  const std::u16string u16 = text::utf8_to_utf16(joined);
  if (u16.size() <= 80) return joined;
  std::int32_t keep = 0;
  for (std::int32_t end : grapheme_ends(u16)) {
    // If one cluster ends at 79 and the next at 81, 79 units are kept. A first cluster longer than
    // 80 leaves nothing, and the name becomes empty.
    if (end > 80) break;
    keep = end;
  }
  std::string cut = text::utf16_to_utf8_lossy(std::u16string_view(u16).substr(0, static_cast<std::size_t>(keep)));
  // The cut can fall just after a blank between two words, hence the last trim.
  return std::string(trim(cut));
}

}  // namespace vornu::speaker_tags

/*
 * Decides whether a piece of on-screen text can be a person's name, and pulls names out of texts
 * that announce who is talking. The two extractors cut the text at commas and pass candidates to
 * accept_speaker_name, which cleans its input first and tests the cleaned form. A failed test
 * gives an empty result, not a best guess. Names already found can then be turned into a loose key
 * or stripped of exact repeats. Nothing is kept between calls.
 */
#include "core/speaker_tags/name_rules.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "core/speaker_tags/text_rules.hpp"

namespace vornu::speaker_tags {

namespace {

// Compared with the whole lower-cased name, so "You" is refused but "You Chen" is not. An entry
// with capitals would never match.
constexpr std::array<std::string_view, 27> stop_words = {
    "me", "ok", "no", "you", "pin", "yes", "mute", "自分", "people", "unmute", "gallery", "speaker", "talking",
    "speaking", "あなた", "参加者", "発言中", "話し中", "自分自身", "participants", "ユーザー", "in this call",
    "presentation", "in the meeting", "active speaker", "話しています", "プレゼンテーション"};

constexpr std::array<std::string_view, 11> icon_names = {"mic",   "pin",   "keep",   "more",   "info",    "chat",
                                                         "close", "check", "person", "people", "videocam"};

// The array size must equal the number of entries: a spare slot would be an empty string, which is
// found in every name and would refuse them all.
constexpr std::array<std::string_view, 14> forbidden = {"!", "\"", ".", ":", "?", "“", "”",
                                                        "！", "．", "：", "？", "。", "「", "」"};

constexpr std::array<std::string_view, 5> talking_prefixes = {"talking:", "発言中:", "発言中：", "話し中:", "話し中："};
constexpr std::array<std::string_view, 5> speaking_words = {"talking", "speaking", "発言中", "話し中", "active speaker"};

template <class List>
bool listed(const List& list, std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Text made only of a-z, digits and underscores is an icon if it has an underscore, as in
// "more_vert", or is listed. Case matters: "info" is an icon, "Info" is not.
bool looks_like_icon(std::string_view c) {
  const bool plain = std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
  if (!plain) return false;
  return c.find('_') != std::string_view::npos || listed(icon_names, c);
}

bool has_alphabetic(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto ch = text::utf8_decode(s, i);
    if (ch.valid && is_alphabetic(ch.cp)) return true;
    i += ch.len;
  }
  return false;
}

}  // namespace

// The pieces are views into the input, which must outlive them. Empty input gives one empty piece.
std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t sep = 0;
    if (s[i] == ',') {
      sep = 1;
    } else if (s.substr(i).starts_with("，") || s.substr(i).starts_with("、")) {
      // Both wide commas take three bytes in UTF-8. Stepping by single bytes elsewhere is sound,
      // as no continuation byte can begin a match.
      sep = 3;
    }
    if (sep) {
      pieces.push_back(s.substr(start, i - start));
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::optional<std::string> accept_speaker_name(std::string_view input) {
  std::string c = clean_speaker_name(trim(input));
  if (c.empty()) return std::nullopt;
  // A cluster takes at least one byte, so only a longer text needs counting.
  if (c.size() > 50 && grapheme_count(c) > 50) return std::nullopt;
  // Counts words, with a run of blanks as one gap: five pass, six fail.
  std::size_t blanks_pieces = 0;
  for (std::size_t i = 0; i < c.size();) {
    const std::size_t j = std::min(c.find(' ', i), c.size());
    if (j > i) ++blanks_pieces;
    i = j + 1;
  }
  if (blanks_pieces > 5) return std::nullopt;
  for (std::string_view f : forbidden) {
    if (c.find(f) != std::string::npos) return std::nullopt;
  }
  const auto pieces = split_commas(c);
  if (pieces.size() > 2) return std::nullopt;
  // One comma is allowed for the form "Lee, Ann", with one or two words on each side; an empty
  // side fails.
  if (pieces.size() == 2) {
    for (std::string_view p : pieces) {
      const auto words = split_white_space(p).size();
      if (words < 1 || words > 2) return std::nullopt;
    }
  }
  if (listed(stop_words, lowercase(c))) return std::nullopt;
  if (looks_like_icon(c)) return std::nullopt;
  if (!has_alphabetic(c)) return std::nullopt;
  return c;
}

std::vector<std::string> parse_talking_names(std::string_view input) {
  const std::string_view t = trim(input);
  if (t.empty()) return {};
  // Nearly every text of a tree is asked; only these first characters lower-case into the
  // first character of a prefix.
  if (t[0] != 't' && t[0] != 'T' && !t.starts_with("発") && !t.starts_with("話")) return {};
  if (text::utf8_length(t) > 200) return {};
  // The prefix length is in characters, not bytes, because the text is cut and skipped by
  // characters. "Talking: Ann, Ben" matches the 8 of "talking:" and leaves " Ann, Ben".
  std::size_t n = 0;
  for (std::string_view prefix : talking_prefixes) {
    const std::size_t chars = text::utf8_length(prefix);
    if (lowercase(text::utf8_cut(t, chars)) == prefix) {
      n = chars;
      break;
    }
  }
  if (n == 0) return {};
  const std::string rest = skip_chars(t, n);
  std::vector<std::string> names;
  for (std::string_view piece : split_commas(rest)) {
    // A doubled comma is harmless, but one refused piece drops the whole list: "Talking: Ann, you"
    // gives nothing.
    if (piece.empty()) continue;
    auto name = accept_speaker_name(piece);
    if (!name) return {};
    names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> name_before_speaking_word(std::string_view input) {
  const std::string_view t = trim(input);
  if (t.empty()) return std::nullopt;
  // Without a comma there is a single piece and no speaking word after a name.
  if (t.find(',') == std::string_view::npos && t.find("，") == std::string_view::npos &&
      t.find("、") == std::string_view::npos) {
    return std::nullopt;
  }
  if (text::utf8_length(t) > 200) return std::nullopt;
  std::vector<std::string_view> pieces;
  for (std::string_view p : split_commas(t)) {
    if (!p.empty()) pieces.push_back(trim(p));
  }
  if (pieces.size() < 2) return std::nullopt;
  // The speaking word may stand in any piece after the first: "Ann, muted, speaking" gives "Ann",
  // while "Speaking, Ann" gives nothing.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (listed(speaking_words, lowercase(pieces[i]))) return accept_speaker_name(pieces[0]);
  }
  return std::nullopt;
}

std::string name_key(std::string_view input) {
  std::string kept;
  for (std::size_t i = 0; i < input.size();) {
    const auto ch = text::utf8_decode(input, i);
    // A bracket goes with its content only if a closing one of either width follows, so "Ann
    // (Guest" becomes "ann(guest". The first closing bracket ends the part, even inside nested
    // ones.
    if (ch.valid && (ch.cp == U'(' || ch.cp == U'（') && i + ch.len < input.size()) {
      std::size_t j = i + ch.len;
      std::size_t close = std::string_view::npos;
      while (j < input.size()) {
        const auto c2 = text::utf8_decode(input, j);
        if (c2.valid && (c2.cp == U')' || c2.cp == U'）')) {
          close = j + c2.len;
          break;
        }
        j += c2.len;
      }
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    kept.append(input.substr(i, ch.len));
    i += ch.len;
  }
  const std::string lower = lowercase(kept);
  std::string key;
  for (std::string_view piece : split_white_space(lower)) key.append(piece);
  return key;
}

// The first of equal names stays and the order holds. The comparison is exact, so "Ann" and "ann"
// both remain.
std::vector<std::string> dedup_names(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (auto& n : names) {
    if (!listed(out, n)) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace vornu::speaker_tags

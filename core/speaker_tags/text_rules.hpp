#pragma once
// The text rules every speaker-tags matcher shares: Unicode trimming, full lower-casing, words,
// character counts and cuts by scalar value, and the cleaning of a speaker's name.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornu::speaker_tags {

// Full Unicode lower-case mapping of every character.
std::string lowercase(std::string_view text);

// Removes characters of the White_Space property from both ends.
std::string_view trim(std::string_view text);

bool is_alphabetic(char32_t c);
bool is_alphanumeric(char32_t c);

// The words of the lower-cased text: split at every character that is neither alphabetic nor
// numeric, empty pieces dropped.
std::vector<std::string> lowercase_words(std::string_view text);

// Pieces split at White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// The text without its first n characters.
std::string skip_chars(std::string_view text, std::size_t n);

// The first 200 characters (not bytes).
std::string clip_to_200_chars(std::string_view text);

// Extended grapheme clusters (UAX #29).
std::size_t grapheme_count(std::string_view text);

// Inner white space runs shrink to one blank, the ends are trimmed, and a name longer than 80
// UTF-16 units keeps the whole grapheme clusters that fit in 80.
std::string clean_speaker_name(std::string_view text);

}  // namespace vornu::speaker_tags

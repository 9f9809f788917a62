#pragma once
// When a text written for people is a person's name, and how a name is cut out of the two text
// forms that carry one ("talking: Ann", "Ann, speaking").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornu::speaker_tags {

std::optional<std::string> accept_speaker_name(std::string_view text);
// All names or none.
std::vector<std::string> parse_talking_names(std::string_view text);
std::optional<std::string> name_before_speaking_word(std::string_view text);
// Lower-cased, without white space and parenthesised parts: "Ann Lee (Guest)" is "annlee".
std::string name_key(std::string_view text);
std::vector<std::string> dedup_names(std::vector<std::string> names);

// Pieces split at ",", "，" and "、"; empty pieces kept.
std::vector<std::string_view> split_commas(std::string_view text);

}  // namespace vornu::speaker_tags

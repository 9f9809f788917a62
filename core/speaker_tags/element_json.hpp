#pragma once
// Elements as JSON objects under the keys of the tree dump: "controlType", the optional texts,
// then "children" when there are any.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "core/speaker_tags/element.hpp"

namespace vornu::speaker_tags {

// Keys in the dump's order.
nlohmann::ordered_json element_to_json(const UiaElement& e);

// Refuses trees deeper than `max_depth` levels, non-text properties and a missing control type.
std::expected<UiaElement, std::string> element_from_json(const nlohmann::json& j, std::size_t max_depth = 256);

}  // namespace vornu::speaker_tags

#include "core/speaker_tags/element_json.hpp"

#include <array>
#include <utility>

namespace vornu::speaker_tags {

namespace {

using Field = std::optional<std::string> UiaElement::*;
constexpr std::array<std::pair<const char*, Field>, 7> text_fields = {{
    {"name", &UiaElement::name},
    {"automationId", &UiaElement::automationId},
    {"className", &UiaElement::className},
    {"localizedControlType", &UiaElement::localizedControlType},
    {"helpText", &UiaElement::helpText},
    {"frameworkId", &UiaElement::frameworkId},
    {"url", &UiaElement::url},
}};

std::expected<UiaElement, std::string> read(const nlohmann::json& j, std::size_t depth_left) {
  if (depth_left == 0) return std::unexpected("the tree is too deep");
  if (!j.is_object()) return std::unexpected("an element is not an object");
  auto type = j.find("controlType");
  if (type == j.end() || !type->is_string()) return std::unexpected("an element has no controlType");
  UiaElement e;
  e.controlType = type->get<std::string>();
  for (const auto& [key, field] : text_fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a text");
    e.*field = it->get<std::string>();
  }
  if (auto kids = j.find("children"); kids != j.end()) {
    if (!kids->is_array()) return std::unexpected("\"children\" is not a list");
    e.children.reserve(kids->size());
    for (const auto& k : *kids) {
      auto child = read(k, depth_left - 1);
      if (!child) return child;
      e.children.push_back(std::move(*child));
    }
  }
  return e;
}

}  // namespace

nlohmann::ordered_json element_to_json(const UiaElement& e) {
  nlohmann::ordered_json j;
  j["controlType"] = e.controlType;
  for (const auto& [key, field] : text_fields) {
    if (e.*field) j[key] = *(e.*field);
  }
  if (!e.children.empty()) {
    auto& kids = j["children"] = nlohmann::ordered_json::array();
    for (const auto& c : e.children) kids.push_back(element_to_json(c));
  }
  return j;
}

std::expected<UiaElement, std::string> element_from_json(const nlohmann::json& j, std::size_t max_depth) {
  return read(j, max_depth);
}

}  // namespace vornu::speaker_tags

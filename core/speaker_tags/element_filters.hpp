#pragma once
// Small tests on meeting-window elements: chat and caption panes (never read for speakers),
// participants panes, the local user's own tile, the hang-up control, Meet pages, and whether
// the capture layer's browser walk descends into an element.
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/speaker_tags/element.hpp"

namespace vornu::speaker_tags {

// The host of the Google Meet web application.
inline constexpr std::string_view meet_web_host = "meet.google.com";

// The name, then the help text, each when not blank; untrimmed.
struct ElementTexts {
  std::array<std::string_view, 2> texts;
  std::size_t count = 0;
  const std::string_view* begin() const { return texts.data(); }
  const std::string_view* end() const { return texts.data() + count; }
};
ElementTexts element_texts(const UiaElement& e);
bool has_class_token(const UiaElement& e, std::initializer_list<std::string_view> markers);
bool is_chat_or_caption_name(const UiaElement& e);
bool is_participants_name(const UiaElement& e);
bool is_participants_container(const UiaElement& e);
// Looks at the whole subtree.
bool is_self_marked(const UiaElement& e);
bool is_hang_up_name(const UiaElement& e);
bool is_meet_url(const std::optional<std::string>& address);
// `parent` is the element the walk came from, when there is one.
bool is_walkable_element(const UiaElement& e, const UiaElement* parent = nullptr);

}  // namespace vornu::speaker_tags

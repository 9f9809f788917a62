/*
 * Fills the "{}" marks of the user texts by plain replacement, so a mark without a value stays
 * visible.
 */
#include "app/strings/strings.hpp"

namespace vornu::strings {

// Replaces the first mark only.
std::string with_count(std::string_view text, std::size_t count) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, std::to_string(count));
  return out;
}

std::string with_text(std::string_view text, std::string_view inserted) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, inserted);
  return out;
}

// Scans the template, not the inserted texts, so a "{}" inside a value is kept; surplus values are
// ignored.
std::string with_texts(std::string_view text, std::initializer_list<std::string_view> inserted) {
  std::string out;
  auto next = inserted.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && next != inserted.end()) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vornu::strings

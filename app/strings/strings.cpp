#include "app/strings/strings.hpp"

namespace vornu::strings {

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

}  // namespace vornu::strings

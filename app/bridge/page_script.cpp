/*
 * Fills the page bridge template with the server origin, platform, version and connect scheme as
 * JSON string literals, and with the history script as plain script text. It first finds where
 * each mark stands and only then replaces them.
 */
#include "app/bridge/page_script.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/windows/window.hpp"

namespace vornu::bridge {

extern const std::string_view page_bridge_template;
extern const std::string_view page_history_script;

std::string render_page_bridge_script(const PageScriptValues& v) {
  struct Mark {
    std::string_view mark;
    std::string value;
    std::size_t at = 0;
  };
  Mark marks[] = {
      {"__VORNU_SERVER_ORIGIN__", window::json_string(v.server_origin)},
      {"__VORNU_PLATFORM__", window::json_string(v.platform)},
      {"__VORNU_VERSION__", window::json_string(v.version)},
      {"__VORNU_CONNECT_SCHEME__", window::json_string(v.connect_scheme)},
      {"/*__VORNU_HISTORY__*/", std::string(page_history_script)},
  };
  // Every mark is found in the template itself, once, so no value is ever searched.
  std::string text(page_bridge_template);
  for (auto& m : marks) {
    m.at = text.find(m.mark);
    // A template without one of the marks stops the rendering, so a half-filled script is not
    // returned.
    if (m.at == std::string::npos) throw std::logic_error("page bridge template");
  }
  // Replacing runs from the last mark to the first, because a replacement shifts only the text
  // after it. With marks at 10 and 50, a value 5 characters longer put in at 10 first would move
  // the other to 55 and make its stored position wrong.
  std::sort(std::begin(marks), std::end(marks), [](const Mark& a, const Mark& b) { return a.at > b.at; });
  for (const auto& m : marks) text.replace(m.at, m.mark.size(), m.value);
  return text;
}

}  // namespace vornu::bridge

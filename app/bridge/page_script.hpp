#pragma once
// The page bridge script of the main window, rendered once for this server and this program.
#include <string>
#include <string_view>

namespace vornu::bridge {

struct PageScriptValues {
  std::string_view server_origin;  // origin_text of the server: "https://host[:port]"
  std::string_view platform = "windows";
  std::string_view version;
  std::string_view connect_scheme = "vornu";
};

// The template with each value as a JSON string literal and the history script in place.
std::string render_page_bridge_script(const PageScriptValues& values);

}  // namespace vornu::bridge

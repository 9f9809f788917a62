#include <string>
#include <string_view>

#include "platform/shell/webview2/engine.hpp"

namespace vornu::shell::webview2 {
// Generated from engine_script.js (the build embeds it).
extern const std::string_view engine_script_text;

std::string engine_script() { return std::string(engine_script_text); }

// A block keeps the script's top-level names global, as they would be unwrapped.
std::string top_frame_only(const std::string& text) { return "if (window.top === window) {\n" + text + "\n}\n"; }

}  // namespace vornu::shell::webview2

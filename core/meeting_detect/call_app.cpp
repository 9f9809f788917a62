/*
 * Translates CallApp values to and from their table names, and sorts executables into
 * applications. The enum value doubles as the index into call_app_names, so both orders must stay
 * in step.
 */
#include "core/meeting_detect/call_app.hpp"

#include <utility>

#include "core/base/text.hpp"

namespace vornu {
namespace {

constexpr std::pair<std::string_view, CallApp> executables[] = {
    {"Zoom.exe", CallApp::Zoom},         {"ms-teams.exe", CallApp::Teams},
    {"Teams.exe", CallApp::Teams},       {"CiscoCollabHost.exe", CallApp::Webex},
    {"webexmta.exe", CallApp::Webex},    {"atmgr.exe", CallApp::Webex},
    {"slack.exe", CallApp::Slack},       {"WhatsApp.exe", CallApp::Whatsapp},
    {"WhatsApp.Root.exe", CallApp::Whatsapp}, {"chrome.exe", CallApp::Browser},
    {"msedge.exe", CallApp::Browser},    {"firefox.exe", CallApp::Browser},
    {"brave.exe", CallApp::Browser},     {"arc.exe", CallApp::Browser},
};

}  // namespace

std::string_view call_app_name(CallApp app) {
  auto i = static_cast<std::size_t>(app);
  // None is 255, past the seven names, so the bounds check turns it into an empty view.
  return i < call_app_names.size() ? call_app_names[i] : std::string_view{};
}

std::optional<CallApp> call_app_from_name(std::string_view name) {
  for (std::size_t i = 0; i < call_app_names.size(); ++i)
    if (call_app_names[i] == name) return static_cast<CallApp>(i);
  return std::nullopt;
}

CallApp call_app_kind(std::string_view exe) {
  auto slash = exe.find_last_of("\\/");
  // "C:\Apps\Zoom.exe" becomes "Zoom.exe"; a path ending in a separator leaves an empty name,
  // which matches no row and gives None.
  if (slash != std::string_view::npos) exe.remove_prefix(slash + 1);
  for (auto& [name, app] : executables)
    if (text::ascii_iequals(exe, name)) return app;
  return CallApp::None;
}

}  // namespace vornu

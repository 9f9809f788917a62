#include "core/meeting_detect/call_app.hpp"

#include <utility>

namespace vornu {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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
  return i < call_app_names.size() ? call_app_names[i] : std::string_view{};
}

std::optional<CallApp> call_app_from_name(std::string_view name) {
  for (std::size_t i = 0; i < call_app_names.size(); ++i)
    if (call_app_names[i] == name) return static_cast<CallApp>(i);
  return std::nullopt;
}

CallApp call_app_kind(std::string_view exe) {
  auto slash = exe.find_last_of("\\/");
  if (slash != std::string_view::npos) exe.remove_prefix(slash + 1);
  while (!exe.empty() && is_space(exe.front())) exe.remove_prefix(1);
  while (!exe.empty() && is_space(exe.back())) exe.remove_suffix(1);
  for (auto& [name, app] : executables)
    if (iequals(exe, name)) return app;
  return CallApp::None;
}

}  // namespace vornu

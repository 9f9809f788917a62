/*
 * Reduces the call-app settings and the session status words to fixed sets for the views and the
 * log.
 */
#include "app/bridge/shared_records.hpp"

#include <algorithm>

namespace vornu::bridge {

std::array<CallAppSwitch, 6> call_app_switches(const std::vector<std::string>& call_apps_off) {
  std::array<CallAppSwitch, 6> out{};
  for (std::size_t i = 0; i < listed_call_apps.size(); ++i) {
    auto key = listed_call_apps[i];
    // With "teams" in call_apps_off only the second switch is off; a name outside the list, such
    // as "facetime", changes nothing.
    out[i] = {key, std::find(call_apps_off.begin(), call_apps_off.end(), key) == call_apps_off.end()};
  }
  return out;
}

void write_call_apps(json::Object& view, const std::array<CallAppSwitch, 6>& switches) {
  json::Array list;
  list.reserve(switches.size());
  for (const auto& s : switches)
    list.emplace_back(json::Object{{"key", json::Value(s.key)}, {"on", json::Value(s.on)}});
  view.push_back({"callApps", json::Value(std::move(list))});
}

std::string_view session_status_name(std::string_view word) {
  static constexpr std::array<std::string_view, 6> known = {"done",      "failed",    "uploaded",
                                                            "recording", "abandoned", "processing"};
  // The result points at the constant, not at the caller's text, so it may outlive the word passed
  // in.
  for (auto k : known)
    if (word == k) return k;
  return "other";
}

}  // namespace vornu::bridge

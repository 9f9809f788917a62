#pragma once
// Small records the local pages share with the bridge: the settings view's call-app switches
// and the fixed names a server's recording status is logged by.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace vornu::bridge {

struct CallAppSwitch {
  std::string_view key;
  bool on = true;
};

// The six watched applications in the settings page's order; facetime is accepted by the
// settings but never listed.
inline constexpr std::array<std::string_view, 6> listed_call_apps = {"zoom", "teams", "webex",
                                                                    "slack", "whatsapp", "browser"};

// One switch per listed application: on unless `call_apps_off` names it exactly.
std::array<CallAppSwitch, 6> call_app_switches(const std::vector<std::string>& call_apps_off);

// Appends the member "callApps" to the view: six {"key","on"} objects in order.
void write_call_apps(json::Object& view, const std::array<CallAppSwitch, 6>& switches);

// The server's status word as one of seven fixed names, so a log line never carries the
// server's own text: done, failed, uploaded, recording, abandoned, processing, else "other".
std::string_view session_status_name(std::string_view word);

}  // namespace vornu::bridge

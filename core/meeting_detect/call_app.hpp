#pragma once
// Call applications known to the meeting detection, by executable name.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornu {

enum class CallApp : std::uint8_t {
  Zoom = 0, Teams = 1, Webex = 2, Slack = 3, Facetime = 4, Whatsapp = 5, Browser = 6, None = 255
};

// The call-application table, in value order: account preferences, settings keys and logs.
inline constexpr std::array<std::string_view, 7> call_app_names = {
    "zoom", "teams", "webex", "slack", "facetime", "whatsapp", "browser"};

std::string_view call_app_name(CallApp app);  // "" for None
std::optional<CallApp> call_app_from_name(std::string_view name);

// Takes an executable name or path; only the final component counts, compared exactly but for
// ASCII letter case (blanks around it make it another name).
CallApp call_app_kind(std::string_view exe);

}  // namespace vornu

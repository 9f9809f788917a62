#pragma once
// Why a recording was started; the service gets its text as `startTrigger`.
#include <cstdint>
#include <string_view>

namespace vornu {

enum class StartTrigger : std::uint8_t { Manual = 0, Calendar = 1, Mic = 2, Auto = 3 };
// "manual", "calendar", "mic", "auto"
std::string_view start_trigger_text(StartTrigger t);

}  // namespace vornu

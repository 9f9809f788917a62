#pragma once
// The broken-down calendar time of a time_t, in UTC or in this machine's time zone.
#include <ctime>

namespace vornu::system {

// False when the time cannot be represented.
bool utc_tm(std::time_t t, std::tm& out);
bool local_tm(std::time_t t, std::tm& out);

}  // namespace vornu::system

/*
 * Splits a time_t into UTC or local calendar fields, false when it cannot be represented.
 */
#include "core/system/calendar_time.hpp"

namespace vornu::system {

bool utc_tm(std::time_t t, std::tm& out) { return gmtime_r(&t, &out) != nullptr; }
bool local_tm(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace vornu::system

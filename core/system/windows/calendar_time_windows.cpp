/*
 * Splits a time_t into UTC or local fields; these calls return zero on success.
 */
#include "core/system/calendar_time.hpp"

namespace vornu::system {

bool utc_tm(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }
bool local_tm(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace vornu::system

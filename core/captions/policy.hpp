#pragma once
// After a caption socket ends: whether the side goes on, after which delay, and how the
// attempt counter and the run of failed connects move.
#include <cstdint>

#include "core/captions/socket_end.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::captions {

struct CaptionSettings;

using EndKind = SocketEnd::Kind;

struct ReconnectCounters {
  std::uint32_t n = 0;                     // attempt counter, exponent of the backoff
  std::uint32_t connect_failures = 0;      // in a row
};

struct ReconnectStep {
  bool end_task = false;
  rt::Duration delay{0};
  bool show_unavailable = false;  // third failed connect in a row or later
  bool log_backoff = false;       // the "backing off" line
};

ReconnectStep reconnect_after(EndKind end, double last_lifetime_sec, ReconnectCounters& c, const CaptionSettings& s);

}  // namespace vornu::captions

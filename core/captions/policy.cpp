/*
 * Chooses the wait before a side's next connection from how its socket ended and how long it
 * lived, updating the caller's counters in place. A stop returns before either counter is touched.
 */
#include "core/captions/policy.hpp"

#include <algorithm>

#include "core/captions/hub.hpp"

namespace vornu::captions {

ReconnectStep reconnect_after(EndKind end, double last_lifetime_sec, ReconnectCounters& c, const CaptionSettings& s) {
  ReconnectStep step;
  if (end == EndKind::Stopped) {
    step.end_task = true;
    return step;
  }
  if (end == EndKind::ConnectFailed) {
    ++c.connect_failures;
    step.show_unavailable = c.connect_failures >= 3;
  } else {
    c.connect_failures = 0;
  }
  bool stable = last_lifetime_sec >= std::chrono::duration<double>(s.stable_socket).count();
  // A socket that lived long enough is treated as a fresh start, whatever the counter had reached.
  std::uint32_t n2 = stable ? 0 : c.n;
  rt::Duration b = s.backoff(n2);
  switch (end) {
    case EndKind::Rotated:
    case EndKind::Resume:
      step.delay = rt::Duration::zero();
      c.n = 0;
      break;
    case EndKind::Remint:
      if (stable) {
        step.delay = rt::Duration::zero();
        c.n = 0;
      } else {
        step.delay = std::min(b, s.vendor_retry_cap);
        ++c.n;
      }
      break;
    case EndKind::VendorFailed:
      if (stable) {
        step.delay = s.vendor_retry_min;
        c.n = 0;
      } else {
        // The minimum is applied last, so it wins even over a smaller cap.
        step.delay = std::max(s.vendor_retry_min, std::min(b, s.vendor_retry_cap));
        ++c.n;
      }
      break;
    case EndKind::ConnectFailed:
    case EndKind::Lost:
      step.delay = std::min(b, s.retry_cap);
      // A stable socket's loss has just used exponent 0, so the next is 1: by default 1 s, then 2
      // s.
      c.n = stable ? 1 : c.n + 1;
      break;
    case EndKind::Stopped: break;
  }
  step.log_backoff = (end == EndKind::Remint || end == EndKind::VendorFailed) && step.delay > s.vendor_retry_min;
  return step;
}

}  // namespace vornu::captions

#pragma once
// The task that gives one side of one recording its live captions: token, vendor socket,
// streaming, reconnection, for as long as captions run for the recording.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/captions/events.hpp"
#include "core/captions/policy.hpp"
#include "core/captions/token.hpp"
#include "core/captions/socket_end.hpp"
#include "core/captions/socket_pumps.hpp"
#include "core/captions/vendor_protocol.hpp"
#include "core/base/track.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/watch.hpp"

namespace vornu::captions {

struct CaptionHub;
struct CaptionEntry;

struct CaptionSideContext {
  CaptionSideContext(std::shared_ptr<CaptionHub> h, std::shared_ptr<CaptionEntry> e, rt::WatchReceiver<bool> st,
                     rt::WatchReceiver<std::uint64_t> rs, std::uint64_t resend, Track s)
      : hub(std::move(h)), entry(std::move(e)), stop(std::move(st)), resume(std::move(rs)), resend_count(resend), side(s) {}

  std::shared_ptr<CaptionHub> hub;
  std::shared_ptr<CaptionEntry> entry;
  rt::WatchReceiver<bool> stop;
  rt::WatchReceiver<std::uint64_t> resume;
  std::string tail;  // the end of the side's committed text, at most 200 characters
  std::uint64_t resend_count;
  double last_lifetime = 0.0;
  double overlap = 0.0;  // stream seconds of the current socket that may repeat text
  std::uint32_t connections = 0;
  Track side;
  std::optional<CaptionState> last_state;
  SilenceGate gate;  // lives as long as the task, across sockets
};

// True when the stop signal is set or its sender is gone.
bool stop_requested(const rt::WatchReceiver<bool>& stop);
// Completes when the stop signal becomes true or its sender is gone.
rt::Task<void> wait_stop(rt::WatchReceiver<bool> stop);
// Sleeps on the hub's timer; true when stopped first (or stopped at the end).
rt::Task<bool> sleep_unless_stopped(CaptionSideContext& ctx, rt::Duration d);

rt::Task<void> caption_socket_task(CaptionSideContext ctx);

// One socket of the side, from connect to close; how it ended.
rt::Task<SocketEnd> caption_socket_run(CaptionSideContext& ctx, const CaptionToken& token, CaptionVendorByte vendor);

// "retrying in {}": whole seconds with their unit, as "4s".
std::string duration_text(rt::Duration d);

}  // namespace vornu::captions

/*
 * Puts a socket's end into words and closes a socket gracefully. The close sends the vendor's
 * final message first and reads on only if that went out; it then hands over at most one committed
 * text and leaves closing the sink to the caller.
 */
#include "core/captions/socket_end.hpp"

#include <fmt/format.h>

namespace vornu::captions {

std::string socket_end_text(const SocketEnd& end) {
  switch (end.kind) {
    case SocketEnd::Kind::Stopped: return "Stopped";
    case SocketEnd::Kind::Rotated: return "Rotated";
    case SocketEnd::Kind::Remint: return "Remint";
    case SocketEnd::Kind::VendorFailed: return fmt::format("VendorFailed(\"{}\")", end.reason);
    case SocketEnd::Kind::ConnectFailed: return "ConnectFailed";
    case SocketEnd::Kind::Lost: return "Lost";
    case SocketEnd::Kind::Resume: return "Resume";
  }
  return "Lost";
}

rt::Task<void> close_caption_socket(CaptionVendorByte vendor, CaptionSink& sink, CaptionStream& stream,
                                    const TimeMap& map, MergeCommitted merge, rt::Duration final_drain) {
  SocketOutgoing final_message = make_final_message(vendor);
  auto sending = sink.send(std::move(final_message));
  auto sent = co_await rt::with_timeout(std::chrono::duration_cast<rt::Duration>(kFinalMessageLimit), std::move(sending));
  if (!sent || sent->has_value()) co_return;  // the vendor never had its final message: nothing to wait for

  // One deadline covers the whole drain: with 2 s, partials arriving every 0.5 s are dropped
  // without extending the wait.
  const auto deadline = std::chrono::steady_clock::now() + final_drain;
  for (;;) {
    auto reading = stream.next();
    auto item = co_await rt::with_deadline(deadline, std::move(reading));
    if (!item) co_return;
    if (std::holds_alternative<InFailed>(*item) || std::holds_alternative<InEnded>(*item)) co_return;
    VendorMessage message = read_vendor_message(vendor, *item);
    if (std::holds_alternative<Terminated>(message)) co_return;
    if (auto* committed = std::get_if<Committed>(&message)) {
      // An empty merge function is accepted; the text is then dropped, and the drain ends either
      // way.
      if (merge) merge(std::move(*committed), map);
      co_return;
    }
  }
}

}  // namespace vornu::captions

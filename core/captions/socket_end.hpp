#pragma once
// How a caption socket ended, and the graceful close that gives the vendor its final message
// and collects the last committed text it still held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/captions/caption_socket.hpp"
#include "core/captions/socket_pumps.hpp"
#include "core/captions/vendor_protocol.hpp"
#include "core/runtime/runtime.hpp"

namespace vornu::captions {

struct SocketEnd {
  enum class Kind : std::uint8_t { Stopped, Rotated, Remint, VendorFailed, ConnectFailed, Lost, Resume };
  Kind kind = Kind::Stopped;
  std::string reason;  // VendorFailed only: the error kind text

  static SocketEnd vendor_failed(std::string kind) { return SocketEnd{Kind::VendorFailed, std::move(kind)}; }
  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// "Stopped", …, and VendorFailed("quota_exceeded") with the reason in double quotes.
std::string socket_end_text(const SocketEnd& end);

inline constexpr std::chrono::seconds kFinalMessageLimit{1};

// Hands the committed text to the text merge, with the socket's map as it stands.
using MergeCommitted = std::function<void(Committed&& committed, const TimeMap& map)>;

// Sends the vendor's final message (within 1 s) and then reads for at most `final_drain`
// until the termination or one committed text, which goes to `merge`; every other message is
// dropped. Ends within about 1 s + `final_drain`; never fails. The sink is not closed here.
rt::Task<void> close_caption_socket(CaptionVendorByte vendor, CaptionSink& sink, CaptionStream& stream,
                                    const TimeMap& map, MergeCommitted merge,
                                    rt::Duration final_drain = std::chrono::seconds(2));

}  // namespace vornu::captions

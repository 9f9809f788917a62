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
  (void)vendor, (void)sink, (void)stream, (void)map, (void)merge, (void)final_drain;
  co_return;
}

}  // namespace vornu::captions

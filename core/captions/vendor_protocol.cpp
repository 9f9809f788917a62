#include "core/captions/vendor_protocol.hpp"

#include <nlohmann/json.hpp>

namespace vornu::captions {

std::string_view vendor_name(CaptionVendorByte vendor) { return vendor == kAssemblyAi ? "assemblyai" : "elevenlabs"; }

SocketOutgoing make_audio_frame(CaptionVendorByte vendor, std::span<const std::int16_t> samples, bool commit) {
  (void)vendor, (void)samples, (void)commit;
  return OutPing{};
}

SocketOutgoing make_final_message(CaptionVendorByte vendor) {
  (void)vendor;
  return OutPing{};
}

VendorMessage read_vendor_message(CaptionVendorByte vendor, const SocketIncoming& incoming) {
  (void)vendor, (void)incoming;
  return Ignored{};
}

VendorErrorClass classify_close_reason(std::string_view text) {
  (void)text;
  return Unclassified{};
}

std::vector<CaptionWord> read_caption_words(const nlohmann::json& reply, double divisor, bool skip_audio_events) {
  (void)reply, (void)divisor, (void)skip_audio_events;
  return {};
}

std::string join_words(std::span<const CaptionWord> words, bool with_spaces) {
  (void)words, (void)with_spaces;
  return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_into(bytes, out);
  return out;
}

void base64_encode_into(std::span<const std::uint8_t> bytes, std::string& out) { (void)bytes, (void)out; }

}  // namespace vornu::captions

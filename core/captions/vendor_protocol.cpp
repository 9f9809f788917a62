/*
 * Translates between the program's caption types and the two vendors' wire formats. Outgoing
 * samples become raw little-endian bytes for AssemblyAI or base64 inside JSON for ElevenLabs.
 * Incoming closes are classified first, then text is parsed and handed to the vendor's own reader;
 * both readers share the member, word and reason helpers. Any vendor byte other than kAssemblyAi
 * takes the ElevenLabs path.
 */
#include "core/captions/vendor_protocol.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace vornu::captions {

namespace {

using json = nlohmann::json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The samples as the wire carries them: 2 bytes each, least significant first.
void append_le16(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + samples.size() * 2);
  std::uint8_t* p = out.data() + at;
  for (std::int16_t s : samples) {
    // Going through the unsigned type keeps the bit pattern, so -2 becomes 0xFFFE and is written
    // as FE, FF.
    const auto u = static_cast<std::uint16_t>(s);
    *p++ = static_cast<std::uint8_t>(u & 0xFF);
    *p++ = static_cast<std::uint8_t>(u >> 8);
  }
}

// Base64 of the little-endian bytes of the samples, without building the bytes first.
void append_samples_base64(std::span<const std::int16_t> samples, std::string& out) {
  const std::size_t n = samples.size() * 2;
  // Byte `i` of the stream that append_le16 would write: the even index is a sample's low byte,
  // the odd one its high byte.
  auto byte_at = [&](std::size_t i) -> std::uint32_t {
    const auto u = static_cast<std::uint16_t>(samples[i / 2]);
    return (i % 2 == 0) ? (u & 0xFFu) : (u >> 8);
  };
  const std::size_t at = out.size();
  // The loop below writes through a bare pointer, so this size must be exact. It rounds up to
  // whole groups of three bytes: 1600 samples are 3200 bytes, 1067 groups and 4268 characters.
  out.resize(at + (n + 2) / 3 * 4);
  char* p = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (byte_at(i) << 16) | (byte_at(i + 1) << 8) | byte_at(i + 2);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // One or two bytes can remain, since a sample has two bytes and a group three. Two samples leave
  // one byte and end in "=="; a 1600-sample frame leaves two and ends in "=".
  if (n - i == 1) {
    const std::uint32_t v = byte_at(i) << 16;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (byte_at(i) << 16) | (byte_at(i + 1) << 8);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
}

// A string member, cut: nothing a vendor sends is kept longer than a caption can be.
std::optional<std::string> string_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  return std::string(text::utf8_cut_bytes(s, kMaxCaptionTextBytes));
}

// A number, or a string that holds a decimal floating-point number as a whole.
std::optional<double> time_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  std::string_view v = s;
  // std::from_chars takes no leading plus, so one is removed here.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Without the second test "+-1" would lose its plus and pass as -1.
  if (v.empty() || (v.front() == '-' && s.front() == '+')) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be consumed: "1.5" is accepted and "1.5s" is not.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

VendorErrorClass elevenlabs_error_class(const std::optional<std::string>& type) {
  if (!type) return Unclassified{};
  for (const char* kind : {"auth_error", "rate_limited", "quota_exceeded", "resource_exhausted"})
    if (*type == kind) return ErrorKind{kind};
  if (*type == "session_time_limit_exceeded") return SessionLimit{};
  return Unclassified{};
}

VendorMessage read_elevenlabs(const json& obj) {
  auto type = string_member(obj, "message_type");
  if (!type) return Ignored{};
  if (*type == "session_started") return SessionStarted{};
  if (*type == "partial_transcript") {
    auto text = string_member(obj, "text");
    // A partial without text is dropped, while a committed transcript without text is still
    // delivered with an empty one, along with its words and language.
    if (!text) return Ignored{};
    return Partial{std::move(*text)};
  }
  if (*type == "committed_transcript_with_timestamps") {
    Committed c;
    c.text = string_member(obj, "text").value_or(std::string());
    // Times already arrive in seconds here, hence the divisor 1.0; entries marked as audio events
    // are left out.
    c.words = read_caption_words(obj, 1.0, true);
    c.language = string_member(obj, "language_code");
    return c;
  }
  if (*type == "error") {
    auto error_type = string_member(obj, "error_type");
    VendorError e;
    e.error_class = elevenlabs_error_class(error_type);
    // The raw type goes to the log even when it has no class, cut to 120; "-" stands for a missing
    // one.
    e.detail = fmt::format("error_type={}", error_type ? std::string(text::utf8_cut(*error_type, 120)) : "-");
    return e;
  }
  return Ignored{};
}

VendorMessage read_assemblyai(const json& obj) {
  // An "error" string is looked for before "type", so a message carrying both is an error. Its
  // wording only picks the class; the detail stays a fixed text.
  if (auto error = string_member(obj, "error")) return VendorError{classify_close_reason(*error), "error message"};
  auto type = string_member(obj, "type");
  if (!type) return Ignored{};
  if (*type == "Begin") return SessionStarted{};
  if (*type == "Turn") {
    auto transcript = string_member(obj, "transcript").value_or(std::string());
    auto end_of_turn = obj.find("end_of_turn");
    // Only a real JSON true ends the turn. A missing flag or the string "true" leaves the message
    // a Partial.
    if (end_of_turn != obj.end() && end_of_turn->is_boolean() && end_of_turn->get<bool>()) {
      Committed c;
      c.text = std::move(transcript);
      // Word times come in milliseconds, so 1500 becomes 1.5 seconds.
      c.words = read_caption_words(obj, 1000.0, false);
      c.language = string_member(obj, "language_code");
      return c;
    }
    return Partial{std::move(transcript)};
  }
  if (*type == "Termination") return Terminated{};
  return Ignored{};
}

VendorErrorClass assemblyai_close_class(std::uint16_t code, std::string_view reason) {
  // A listed code settles the class without a look at the reason: 4008 is a SessionLimit even if
  // the reason mentions a quota. Other codes fall back to the reason's words.
  switch (code) {
    case 4001:
    case 4003: return ErrorKind{"auth_error"};
    case 4002: return ErrorKind{"quota_exceeded"};
    case 4029:
    case 4102: return ErrorKind{"rate_limited"};
    case 4008:
    case 4031: return SessionLimit{};
    default: return classify_close_reason(reason);
  }
}

VendorMessage read_close(CaptionVendorByte vendor, const InClosed& closed) {
  VendorError e;
  // Without a code the close is Unclassified, whatever reason came with it.
  if (!closed.code) {
    e.error_class = Unclassified{};
    e.detail = "closed code=-";
    return e;
  }
  const std::string_view reason = closed.reason ? std::string_view(*closed.reason) : std::string_view();
  e.error_class = vendor == kAssemblyAi ? assemblyai_close_class(*closed.code, reason) : classify_close_reason(reason);
  // The detail carries the code only; the vendor's reason text is not copied into it.
  e.detail = fmt::format("closed code={}", *closed.code);
  return e;
}

}  // namespace

std::string cut_caption_text(std::string text) {
  // The cut view is a prefix of `text`, so only its length is needed and the string is shortened
  // in place.
  if (text.size() > kMaxCaptionTextBytes) text.resize(text::utf8_cut_bytes(text, kMaxCaptionTextBytes).size());
  return text;
}

std::string_view vendor_name(CaptionVendorByte vendor) { return vendor == kAssemblyAi ? "assemblyai" : "elevenlabs"; }

SocketOutgoing make_audio_frame(CaptionVendorByte vendor, std::span<const std::int16_t> samples, bool commit) {
  if (vendor == kAssemblyAi) {
    OutBinary out;
    out.bytes.reserve(samples.size() * 2);
    append_le16(samples, out.bytes);
    return out;
  }
  // The JSON is pasted together from fixed pieces. That holds because no character of the base64
  // alphabet needs escaping inside a JSON string.
  static constexpr std::string_view kHead = R"({"audio_base_64":")";
  static constexpr std::string_view kCommit = R"(","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})";
  static constexpr std::string_view kTail = R"(","message_type":"input_audio_chunk","sample_rate":16000})";
  OutText out;
  // Reserves for the longer ending, kCommit, so either ending fits without growing the string
  // again.
  out.text.reserve(kHead.size() + (samples.size() * 2 + 2) / 3 * 4 + kCommit.size());
  out.text.append(kHead);
  append_samples_base64(samples, out.text);
  out.text.append(commit ? kCommit : kTail);
  return out;
}

SocketOutgoing make_final_message(CaptionVendorByte vendor) {
  if (vendor == kAssemblyAi) return OutText{R"({"type":"Terminate"})"};
  // make_audio_frame encodes these samples into its own text, so the one static array can serve
  // every call.
  static const std::array<std::int16_t, kFrameSamples> kZeros{};
  return make_audio_frame(vendor, kZeros, true);
}

VendorMessage read_vendor_message(CaptionVendorByte vendor, const SocketIncoming& incoming) {
  if (const auto* closed = std::get_if<InClosed>(&incoming)) return read_close(vendor, *closed);
  const auto* text = std::get_if<InText>(&incoming);
  // Binary messages carry nothing that either reader understands.
  if (!text) return Ignored{};
  // The `false` turns off exceptions: malformed JSON comes back as a discarded value and ends up
  // Ignored.
  json obj = json::parse(text->text, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return Ignored{};
  return vendor == kAssemblyAi ? read_assemblyai(obj) : read_elevenlabs(obj);
}

// The groups are tried in order and the first match wins, so "too many requests, quota used up" is
// quota_exceeded, not rate_limited. Words match anywhere in the lowercased text, which lets
// "concurren" cover both "concurrent" and "concurrency". Moving a group changes the class of texts
// that fit two.
VendorErrorClass classify_close_reason(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  if (any({"quota", "insufficient", "balance", "payment", "billing", "credit"})) return ErrorKind{"quota_exceeded"};
  if (any({"rate limit", "rate_limit", "too many", "concurren"})) return ErrorKind{"rate_limited"};
  if (any({"unauthorized", "not authorized", "authentication", "invalid token", "invalid api key", "forbidden"}))
    return ErrorKind{"auth_error"};
  if (any({"session expired", "session timed out", "max duration", "time limit"})) return SessionLimit{};
  return Unclassified{};
}

std::vector<CaptionWord> read_caption_words(const nlohmann::json& reply, double divisor, bool skip_audio_events) {
  std::vector<CaptionWord> out;
  if (!reply.is_object()) return out;
  auto words = reply.find("words");
  if (words == reply.end() || !words->is_array()) return out;
  out.reserve(words->size());
  // Each entry stands alone: one that is no object, or lacks its text or either time, is skipped
  // and the rest keep their order. The result can therefore be shorter than the array.
  for (const auto& w : *words) {
    if (!w.is_object()) continue;
    if (skip_audio_events) {
      auto type = w.find("type");
      if (type != w.end() && type->is_string() && type->get_ref<const std::string&>() == "audio_event") continue;
    }
    auto text = string_member(w, "text");
    if (!text) continue;
    auto start = time_member(w, "start");
    auto end = time_member(w, "end");
    if (!start || !end) continue;
    out.push_back(CaptionWord{std::move(*text), *start / divisor, *end / divisor});
  }
  return out;
}

std::string join_words(std::span<const CaptionWord> words, bool with_spaces) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The blank goes before each word but the first, so there is none at either end.
    if (with_spaces && i > 0) out.push_back(' ');
    out += words[i].text;
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_into(bytes, out);
  return out;
}

// Appends to `out` and keeps what it already holds.
void base64_encode_into(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // The leftover bits are filled with zeros and the group is padded to four characters. The single
  // byte 0xFF gives the indexes 63 and 48, hence "/w==".
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

}  // namespace vornu::captions

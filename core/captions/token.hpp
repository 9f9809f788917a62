#pragma once
// The caption token that the service hands out before every caption socket: which vendor,
// its websocket address and its session limit, or why there is none.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/api/client.hpp"
#include "core/base/track.hpp"
#include "core/runtime/runtime.hpp"
#include "core/url/url.hpp"

namespace vornu::captions {

struct CaptionToken {
  std::string vendor;
  std::optional<url::Url> ws_url;  // ws or wss with a host; absent only for "mock"
  std::optional<std::string> expires_at;
  std::optional<double> session_max_sec;  // kept only when above 0
};

struct CaptionTokenError {
  enum class Kind : std::uint8_t { Refused, NotRecording, CaptionsElsewhere, RateLimited, Transient, Rejected };
  Kind kind = Kind::Transient;
  std::uint16_t status = 0;            // Refused
  std::optional<std::string> message;  // RateLimited
  std::string text;                    // Rejected
  bool operator==(const CaptionTokenError&) const = default;
};

struct FailedVendor {
  std::string vendor;
  std::string reason;
};

using TokenResult = std::variant<CaptionToken, CaptionTokenError>;

// Reads a reply of one of the accepted statuses.
TokenResult read_token_reply(std::uint16_t status, std::string_view body);
CaptionTokenError token_error_for(const api::ApiError& e);

// POST /api/recordings/{id}/captions/token with {"side", ["failedVendor", "reason"]}.
rt::Task<TokenResult> request_caption_token(api::ApiClient& client, std::string session_id, Track side,
                                            std::optional<FailedVendor> failed);

}  // namespace vornu::captions

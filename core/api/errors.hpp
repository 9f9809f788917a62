#pragma once
// How a request to the service failed, how that reads, and what callers make of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornu::api {

struct ApiError {
  enum class Kind : std::uint8_t { NotSignedIn = 0, Network = 1, Http = 2, Quota = 3, UnexpectedResponse = 4 };

  Kind kind = Kind::NotSignedIn;
  // Network: the transport's text; Http: the service's message; Quota: its message;
  // UnexpectedResponse: what could not be read.
  std::string text;
  std::uint16_t status = 0;         // Http only
  std::optional<std::string> code;  // Http only

  static ApiError not_signed_in();
  static ApiError network(std::string_view text);  // cut to 200 characters
  static ApiError http(std::uint16_t status, std::string message, std::optional<std::string> code = {});
  static ApiError quota(std::string message);
  static ApiError unexpected(std::string text);

  bool operator==(const ApiError&) const = default;
};

// "not signed in", "network: {}", "HTTP {}: {}", the quota message, "unexpected response: {}".
std::string api_error_fmt(const ApiError& e);

// Reads an answer whose status the caller did not accept: always Quota or Http.
ApiError api_error_from_response(std::string_view body, std::uint16_t status);

struct ServerFailure {
  enum class Kind : std::uint8_t { Transient = 0, Rejected = 1, SignedOut = 2, Abandoned = 3, Closed = 4, InvalidChunk = 5 };
  Kind kind = Kind::Transient;
  std::string reason;  // Closed only: "closed", "layout-conflict" or the service's word

  bool operator==(const ServerFailure&) const = default;
};

ServerFailure classify_api_error(const ApiError& e);

// The run of ASCII letters right after the first "session is ", or none when empty or absent.
std::optional<std::string> session_reason_after_prefix(std::string_view message);

// Short reason for the local retry command: "signed out", "network", "http 404", "quota"…
std::string api_error_reason(const ApiError& e);

}  // namespace vornu::api

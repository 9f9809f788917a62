#pragma once
// The one client of the service's HTTP API: joins paths onto the base address, identifies the
// program, attaches the credential, resends once after a 401, and turns failures into ApiError.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/credential.hpp"
#include "core/api/errors.hpp"
#include "core/api/transport.hpp"
#include "core/json/json.hpp"

namespace vornu::api {

// One request as a caller describes it; the client turns it into the transport's ApiRequest.
struct ApiCall {
  ApiMethod method = ApiMethod::Get;
  std::string path;  // joined onto the base address; may carry a query
  std::string body;
  // Sent in place of `body` when set; the caller keeps the bytes alive until the send completes.
  std::optional<std::string_view> lent_body;
  std::optional<std::string> content_type;
  std::vector<std::uint16_t> accepted{200};
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
};

struct ApiClientConfig {
  std::string base_url;  // http or https
  std::string version;   // "0.4.8"
  std::string platform;  // "windows"
  std::string arch;      // "x86_64"
  std::string os_version;
  std::string device_name;
};

// The build's own texts and the given base address, OS text and device name.
ApiClientConfig default_client_config(std::string base_url, std::string os_version, std::string device_name);

// Joins `path` onto `base` by URL reference resolution. A join that fails, or that leaves the
// base's origin (for example "//other.host/x"), is "bad path: …" and nothing may be sent.
std::expected<std::string, ApiError> join_api_path(std::string_view base, std::string_view path);

// Refuses header values that would split or end the header (CR, LF, NUL) before anything is
// sent; the value itself is never part of the text.
std::expected<void, ApiError> check_headers(const Headers& headers);

class ApiClient {
 public:
  ApiClient(ApiClientConfig config, std::shared_ptr<HttpTransport> transport,
            std::shared_ptr<CredentialSource> credentials);

  boost::asio::awaitable<std::expected<HttpResponse, ApiError>> api_send(ApiCall call);
  boost::asio::awaitable<std::expected<HttpResponse, ApiError>> api_send_timed(ApiCall call);
  // Compact JSON body, "application/json", 60 seconds.
  boost::asio::awaitable<std::expected<HttpResponse, ApiError>> api_send_json(ApiMethod method, std::string path,
                                                                             const json::Value& value,
                                                                             std::vector<std::uint16_t> accepted);
  // No credential, no 401 resend, no status test.
  boost::asio::awaitable<std::expected<HttpResponse, ApiError>> api_send_unauthenticated(
      ApiMethod method, std::string path, std::string body, std::optional<std::string> content_type);
  boost::asio::awaitable<bool> api_has_credential();

  std::string user_agent() const;
  const ApiClientConfig& config() const { return config_; }
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }
  const std::shared_ptr<CredentialSource>& credentials() const { return credentials_; }

 private:
  ApiClientConfig config_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<CredentialSource> credentials_;
};

// The credential's header: ("Authorization", "Bearer …") or ("Cookie", text).
std::pair<std::string, std::string> credential_header(const Credential& c);

// A reply body that must be a JSON object; anything else is "not a JSON object".
std::expected<json::Value, ApiError> json_object_body(std::string_view body);

// Compact JSON text with object members in ascending key order.
std::string compact_json(const json::Value& value);

}  // namespace vornu::api

#pragma once
// The one seam between the API client and the network: one HTTP exchange, asynchronously.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornu::api {

enum class ApiMethod : std::uint8_t { Get = 0, Post = 1, Put = 2 };

std::string_view method_text(ApiMethod m);  // "GET", "POST", "PUT"

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  ApiMethod method = ApiMethod::Get;
  std::string url;   // absolute http or https URL
  Headers headers;   // sent in this order
  std::string body;  // bytes
  // Bytes the caller keeps alive until the send completes, sent in place of `body` when set: a
  // chunk (most of a megabyte) is then not copied for each request.
  std::optional<std::string_view> lent_body;
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};  // covers the whole exchange

  std::string_view body_bytes() const { return lent_body ? *lent_body : std::string_view(body); }
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Either the answer (any status, redirects not followed) or a transport error text.
  virtual boost::asio::awaitable<std::expected<HttpResponse, std::string>> http_transport_send(
      ApiRequest request) = 0;
};

}  // namespace vornu::api

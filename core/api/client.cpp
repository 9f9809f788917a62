/*
 * Sends requests to the service, with or without a credential. The authenticated sends all end in
 * api_send_timed, which joins the path, asks the credential source for a credential, builds and
 * checks the headers and hands the request to the transport. A first 401 sends it round once more
 * with a freshly read credential. The unauthenticated send makes the same path and header checks
 * but returns whatever status arrives, so its caller must test that. Requests share only the
 * configuration, the transport and the credential source.
 */
#include "core/api/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "config/build.hpp"
#include "core/net/transport.hpp"
#include "core/url/url.hpp"

namespace vornu::api {

ApiClientConfig default_client_config(std::string base_url, std::string os_version, std::string device_name) {
  return ApiClientConfig{std::move(base_url),    std::string(config::version), std::string(config::platform_word),
                         std::string(config::arch_word), std::move(os_version), std::move(device_name)};
}

std::expected<std::string, ApiError> join_api_path(std::string_view base, std::string_view path) {
  auto b = url::Url::parse(base);
  if (!b) return std::unexpected(ApiError::unexpected("bad path: " + b.error().text));
  auto joined = url::join_same_origin(*b, path);
  if (!joined) return std::unexpected(ApiError::unexpected("bad path: " + joined.error().text));
  return joined->href();
}

std::expected<void, ApiError> check_headers(const Headers& headers) {
  if (auto bad = net::check_headers(headers)) return std::unexpected(ApiError::network(*bad));
  return {};
}

// Every kind except ApiKey takes the Cookie form, so a None credential would give an empty Cookie
// header. Callers test for None first, as api_send_timed does.
std::pair<std::string, std::string> credential_header(const Credential& c) {
  if (c.kind == Credential::Kind::ApiKey) return {"Authorization", "Bearer " + c.text};
  return {"Cookie", c.text};
}

std::string compact_json(const json::Value& value) { return json::write(json::sorted_keys(value), json::Layout::Compact); }

std::expected<json::Value, ApiError> json_object_body(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::unexpected(ApiError::unexpected("not a JSON object"));
  return std::move(*doc);
}

ApiClient::ApiClient(ApiClientConfig config, std::shared_ptr<HttpTransport> transport,
                     std::shared_ptr<CredentialSource> credentials)
    : config_(std::move(config)), transport_(std::move(transport)), credentials_(std::move(credentials)) {}

std::string ApiClient::user_agent() const {
  return fmt::format("Vornu/{} ({}; {})", config_.version, config_.platform, config_.arch);
}

boost::asio::awaitable<std::expected<HttpResponse, ApiError>> ApiClient::api_send(ApiCall call) {
  // Overwrites the timeout the caller put in the call. A request that needs a different limit has
  // to go through api_send_timed.
  call.timeout = std::chrono::seconds(60);
  co_return co_await api_send_timed(std::move(call));
}

boost::asio::awaitable<std::expected<HttpResponse, ApiError>> ApiClient::api_send_timed(ApiCall call) {
  auto url = join_api_path(config_.base_url, call.path);
  if (!url) co_return std::unexpected(url.error());
  bool retried = false;
  // Runs at most twice. A second 401 finds `retried` set and falls through to the status test
  // below, where it becomes an error unless the caller listed 401 as accepted.
  for (;;) {
    Credential cred = co_await credentials_->credential(/*force_refresh=*/retried);
    if (!cred) co_return std::unexpected(ApiError::not_signed_in());
    // Built anew in each round, because the previous request was moved into the transport and the
    // credential may have changed. For the same reason the body is copied from the call, not
    // moved, and lent bytes must outlive both sends.
    ApiRequest req;
    req.method = call.method;
    req.url = *url;
    req.headers.emplace_back("User-Agent", user_agent());
    req.headers.push_back(credential_header(cred));
    if (call.content_type) req.headers.emplace_back("Content-Type", *call.content_type);
    if (call.lent_body)
      req.lent_body = call.lent_body;
    else
      req.body = call.body;
    req.timeout = call.timeout;
    if (auto ok = check_headers(req.headers); !ok) co_return std::unexpected(ok.error());
    auto answer = co_await transport_->http_transport_send(std::move(req));
    if (!answer) co_return std::unexpected(ApiError::network(answer.error()));
    if (answer->status == 401 && !retried) {
      retried = true;
      continue;
    }
    if (std::find(call.accepted.begin(), call.accepted.end(), answer->status) != call.accepted.end())
      co_return std::move(*answer);
    co_return std::unexpected(api_error_from_response(answer->body, answer->status));
  }
}

boost::asio::awaitable<std::expected<HttpResponse, ApiError>> ApiClient::api_send_json(
    ApiMethod method, std::string path, const json::Value& value, std::vector<std::uint16_t> accepted) {
  ApiCall call;
  call.method = method;
  call.path = std::move(path);
  call.body = compact_json(value);
  call.content_type = "application/json";
  call.accepted = std::move(accepted);
  co_return co_await api_send(std::move(call));
}

boost::asio::awaitable<std::expected<HttpResponse, ApiError>> ApiClient::api_send_unauthenticated(
    ApiMethod method, std::string path, std::string body, std::optional<std::string> content_type) {
  auto url = join_api_path(config_.base_url, path);
  if (!url) co_return std::unexpected(url.error());
  ApiRequest req;
  req.method = method;
  req.url = *url;
  req.headers.emplace_back("User-Agent", user_agent());
  if (content_type) req.headers.emplace_back("Content-Type", *content_type);
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(60);
  if (auto ok = check_headers(req.headers); !ok) co_return std::unexpected(ok.error());
  auto answer = co_await transport_->http_transport_send(std::move(req));
  if (!answer) co_return std::unexpected(ApiError::network(answer.error()));
  co_return std::move(*answer);
}

// May read the webview when no cookie is cached. True means only that a credential is held, not
// that the service accepts it.
boost::asio::awaitable<bool> ApiClient::api_has_credential() {
  Credential c = co_await credentials_->credential(false);
  co_return static_cast<bool>(c);
}

}  // namespace vornu::api

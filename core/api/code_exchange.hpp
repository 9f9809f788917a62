#pragma once
// The sign-in code exchange: the one-time code and its verifier for the session cookie.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "core/api/client.hpp"
#include "core/api/errors.hpp"
#include "core/pairing/pairing.hpp"

namespace vornu::api {

// POST /api/app/token without a credential. A refused cookie in the reply is
// UnexpectedResponse with the refusal's text ("bad cookie name", "bad cookie value").
boost::asio::awaitable<std::expected<pairing::SessionCookie, ApiError>> api_exchange_sign_in_code(
    ApiClient& client, std::string code, std::string verifier);

}  // namespace vornu::api

#pragma once
// The reaction to signing in and out inside the service's page: after every finished page load
// of the main window the session cookie is read again and a change is acted on once.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/api/credential.hpp"
#include "core/meeting_detect/detection.hpp"

namespace vornu::signin {

struct SignInState {
  std::shared_ptr<api::CredentialSource> credentials;
  std::shared_ptr<std::atomic<bool>> signed_in;  // swapped once per check
  std::shared_ptr<Detection> detection;
  std::string base_url;
  std::function<bool()> english;  // the app language
  std::function<void(api::CookieLanguage)> set_language_from_cookie;
  std::function<void()> wake_waiting_uploads;
  // Starts the sending of unsent recordings as a task of its own; not awaited.
  std::function<void()> spawn_send_pending;
  // The stored recordings that are not done (the local pages' unsent count).
  std::function<std::size_t()> count_unsent;
  // The signed-out notice body for a count, in the app language.
  std::function<std::string(std::size_t count, bool english)> unsent_notice_body;
  std::function<void(const std::string& title, const std::string& body)> notify;  // failures dropped
  std::function<void()> open_local_sign_in;
  std::function<void(const std::string& address)> open_server_page;
};

boost::asio::awaitable<void> on_sign_in_changed(SignInState deps, std::string page_url);

// The signed-out page check: the local sign-in page when `next` asks for the onboarding,
// otherwise the onboarding page; none when the page is not the service's "/login".
enum class LoginRoute { None, LocalSignIn, Onboarding };
LoginRoute login_page_route(std::string_view page_url, std::string_view base_url);

}  // namespace vornu::signin

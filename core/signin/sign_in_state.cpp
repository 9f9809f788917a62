/*
 * Compares a fresh read of the session cookie with the shared signed-in flag and runs the sign-in
 * or sign-out reactions when it changed. While signed out it also routes the loaded page, changed
 * or not, so a login page can open local sign-in or the onboarding page. Callbacks and detection
 * may be empty, but `credentials` and `signed_in` must be set.
 */
#include "core/signin/sign_in_state.hpp"

#include "core/api/server.hpp"
#include "core/base/log.hpp"
#include "core/url/url.hpp"

namespace vornu::signin {
namespace {

constexpr std::string_view target = "vornu::signin";

bool next_is_onboarding(std::string_view v) {
  constexpr std::string_view p = "/app/onboarding";
  if (!v.starts_with(p)) return false;
  // The prefix has to end at a path or query boundary: "/app/onboarding?x=1" matches,
  // "/app/onboarding2" does not.
  return v.size() == p.size() || v[p.size()] == '/' || v[p.size()] == '?';
}

}  // namespace

LoginRoute login_page_route(std::string_view page_url, std::string_view base_url) {
  auto origin = api::server_origin(base_url);
  if (!origin || !api::same_origin(page_url, *origin)) return LoginRoute::None;
  auto page = url::Url::parse(page_url);
  if (!page || !page->path().starts_with("/login")) return LoginRoute::None;
  for (const auto& [k, v] : page->query_pairs())
    if (k == "next" && next_is_onboarding(v)) return LoginRoute::LocalSignIn;
  return LoginRoute::Onboarding;
}

// Both parameters are taken by value so that they live in the coroutine frame across the wait.
boost::asio::awaitable<void> on_sign_in_changed(SignInState deps, std::string page_url) {
  bool now_in = co_await deps.credentials->read_session_cookie();
  if (auto lang = deps.credentials->cookie_language(); lang && deps.set_language_from_cookie)
    deps.set_language_from_cookie(*lang);
  // Storing and fetching the old value is one atomic step, so when two overlapping checks both
  // find the user signed in, only one sees the change.
  bool before = deps.signed_in->exchange(now_in);
  if (now_in) {
    if (before) co_return;
    log::info(target, "signed in");
    if (deps.wake_waiting_uploads) deps.wake_waiting_uploads();
    if (deps.detection) {
      // Cleared before the notification, so that whoever it wakes already finds the new state.
      deps.detection->signed_out.store(false);
      deps.detection->refresh_requested.notify_one();
    }
    if (deps.spawn_send_pending) deps.spawn_send_pending();
    co_return;
  }
  bool english = deps.english ? deps.english() : true;
  if (before) {
    log::info(target, "signed out");
    if (deps.detection) deps.detection->forget_upcoming_meetings();
    std::size_t unsent = deps.count_unsent ? deps.count_unsent() : 0;
    if (unsent > 0 && deps.notify && deps.unsent_notice_body) deps.notify("Vornu", deps.unsent_notice_body(unsent, english));
  }
  switch (login_page_route(page_url, deps.base_url)) {
    case LoginRoute::None: break;
    case LoginRoute::LocalSignIn:
      if (deps.open_local_sign_in) deps.open_local_sign_in();
      break;
    case LoginRoute::Onboarding:
      if (deps.open_server_page) deps.open_server_page(api::onboarding_url(deps.base_url, false, english ? "en" : "ja"));
      break;
  }
}

}  // namespace vornu::signin

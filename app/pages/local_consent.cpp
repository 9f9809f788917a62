// The consent page's two buttons, and the settings page's privacy policy and Windows
// microphone settings.
#include <fmt/format.h>

#include "app/bridge/families.hpp"
#include "app/bridge/recording.hpp"
#include "app/windows/main_window.hpp"
#include "config/build.hpp"

namespace vornu::bridge {
namespace {

// Stores the consent first, then opens the service page and resumes the start that was held back
// for it, if there is one.
rt::Task<Reply> local_accept_consent(Call& call, const Args&) {
  auto& st = *call.state;
  // A save that fails is logged by the store; memory keeps the consent for this run.
  if (st.settings)
    st.settings->update([](prefs::Settings& s) {
      // The version is stored beside the flag, so the settings show which consent text was
      // accepted.
      s.consent_given = true;
      s.consent_version = prefs::current_consent_version;
    });
  // Taking the start out of the state means a second click finds nothing to resume. Its page is
  // read before the move into the task below empties it.
  auto waiting = take_pending_start(st);
  window::open_server_page(call.app, waiting ? waiting->page : std::nullopt);
  if (waiting) spawn(call, "consent-start", consent_start_task(call.app, std::move(*waiting)));
  co_return null_reply();
}

// Takes the held start as well but spawns nothing, so the recording is dropped and only its page
// is used.
rt::Task<Reply> local_decline_consent(Call& call, const Args&) {
  auto dropped = take_pending_start(*call.state);
  window::open_server_page(call.app, dropped ? dropped->page : std::nullopt);
  co_return null_reply();
}

// The address carries the language the app runs in; an opener failure goes back to the page as the
// error.
rt::Task<Reply> local_open_policies(Call& call, const Args&) {
  auto address = fmt::format("{}/{}/privacy", config::website_base, call.state->english() ? "en" : "ja");
  if (auto opened = call.app->opener().open_url(address); !opened) co_return std::unexpected(opened.error());
  co_return null_reply();
}

rt::Task<Reply> local_open_privacy_settings(Call& call, const Args&) {
  if (auto opened = call.app->opener().open_url("ms-settings:privacy-microphone"); !opened)
    co_return std::unexpected(opened.error());
  co_return null_reply();
}

}  // namespace

// None of the four takes arguments.
std::vector<Command> local_consent_commands() {
  return {
      {"local_accept_consent", Gate::LocalPage, {}, local_accept_consent},
      {"local_decline_consent", Gate::LocalPage, {}, local_decline_consent},
      {"local_open_policies", Gate::LocalPage, {}, local_open_policies},
      {"local_open_privacy_settings", Gate::LocalPage, {}, local_open_privacy_settings},
  };
}

}  // namespace vornu::bridge

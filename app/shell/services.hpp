#pragma once
// The sign-in, the background tasks and the self-update over the application's shared state:
// what set-up builds of them once that state exists, and this build's entries in the slots
// that the shell's handlers call (the link handler, the main window's hooks, the background
// table and the update task).
#include <functional>
#include <memory>
#include <string>

#include "app/shell/state.hpp"
#include "core/background/processed_notice.hpp"
#include "core/background/recorder_follow.hpp"
#include "core/background/resume.hpp"
#include "core/base/clock.hpp"
#include "core/background/app_config_refresh.hpp"
#include "core/pairing/browser_sign_in.hpp"
#include "core/signin/sign_in_state.hpp"
#include "core/updater/self_update.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::app {

// The user text of a failed recording in the language asked for, from the text tables; a test
// may put another in its place (empty: the failure's display text).
background::FailureText& failure_text();
// Marks a meeting seen in meeting detection's seen list; nothing is marked while it is empty.
std::function<void(shell::App, const std::string& meeting_id)>& mark_meeting_seen();
// The app-configuration refresh over this application's client, cache, recorder and main window.
background::AppConfigRefresh app_config_refresh(const shell::App& app);
// One detection pass, run by the detection tick every 2 seconds; empty runs none.
std::function<void(shell::App)>& detection_pass();

// The language change from the service's page (or its cookie), with the current language of
// the state following it.
void set_app_language(state::AppState& st, language::Language language, bool from_cookie);

// Managed state: what one running application's sign-in and background work are built over.
struct Services {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<pairing::PairingSlot> pairing;
  pairing::BrowserSignIn browser_sign_in;
  pairing::LinkHandler links;
  signin::SignInState sign_in;
  std::shared_ptr<const background::Resumption> resumption;
  std::shared_ptr<const self_update::SelfUpdate> self_update;
  std::shared_ptr<background::TourSessionSlot> tour;
};

// Builds `Services` over the registered shared state (`AppState`, `Detection`, `Downloaded`)
// and manages it; then puts this build's entries into the slots a caller has left empty.
void wire_services(const shell::App& app, const std::shared_ptr<state::AppState>& st,
                   std::shared_ptr<const Clock> clock);

}  // namespace vornu::app

// The sign-in page's button: the browser sign-in with the waiting page shown.
#include "app/bridge/families.hpp"
#include "app/shell/services.hpp"

namespace vornu::bridge {
namespace {

rt::Task<Reply> local_sign_in(Call& call, const Args&) {
  if (auto sv = call.app->try_state<app::Services>()) pairing::start_browser_sign_in(sv->browser_sign_in, true);
  co_return null_reply();
}

}  // namespace

std::vector<Command> local_sign_in_commands() { return {{"local_sign_in", Gate::LocalPage, {}, local_sign_in}}; }

}  // namespace vornu::bridge

// The language, the browser sign-in and the server's pages in the default browser.
#include "app/bridge/families.hpp"
#include "app/shell/services.hpp"
#include "core/base/log.hpp"

namespace vornu::bridge {
namespace {

// There are two answers only: anything that is not English is reported as "ja".
rt::Task<Reply> get_language(Call& call, const Args&) {
  co_return object({{"lang", json::Value(call.state->english() ? "en" : "ja")}});
}

rt::Task<Reply> set_language(Call& call, const Args& args) {
  auto l = language::language_from_code(args.text("lang"));
  // The code is checked before anything changes, so a refused value leaves the language as it was.
  if (!l) {
    log::warn(log_target, "bridge_set_language refused: not a Vornu language");
    co_return std::unexpected(std::string("unknown language"));
  }
  app::set_app_language(*call.state, *l, false);
  co_return null_reply();
}

// Does nothing when the Services state is not registered. The app itself must exist, which
// dispatch_command ensures by rejecting calls that have no app state.
void browser_sign_in(const Call& call, bool show_waiting) {
  if (auto sv = call.app->try_state<app::Services>()) pairing::start_browser_sign_in(sv->browser_sign_in, show_waiting);
}

// The null reply carries no outcome; the page gets it even if there was no service to start the
// sign-in with.
rt::Task<Reply> sign_in(Call& call, const Args&) {
  browser_sign_in(call, false);
  co_return null_reply();
}

rt::Task<Reply> open_in_browser(Call& call, const Args& args) {
  auto u = url::Url::parse(args.text("url"));
  if (!u || !window::same_origin(call.state->origins.server, *u)) {
    log::warn(log_target, "bridge_open_in_browser refused: not a page of the server");
    co_return std::unexpected(std::string(not_allowed));
  }
  // Opens the parsed URL's own text, so what was checked is what the browser gets. A failure of
  // the opener goes back to the page as its error.
  if (auto opened = call.app->opener().open_url(u->href()); !opened) co_return std::unexpected(opened.error());
  co_return null_reply();
}

}  // namespace

std::vector<Command> language_commands() {
  return {
      {"bridge_language", Gate::ServerPage, {}, get_language},
      {"bridge_set_language", Gate::ServerPage, {{"lang", ArgKind::Text}}, set_language},
      {"bridge_sign_in", Gate::ServerPage, {}, sign_in},
      {"bridge_open_in_browser", Gate::ServerPage, {{"url", ArgKind::Text}}, open_in_browser},
  };
}

}  // namespace vornu::bridge

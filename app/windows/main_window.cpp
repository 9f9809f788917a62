/*
 * Creates the main window and decides what it shows. Navigations and requests for new windows pass
 * through one filter, which lets an address load, hands it to the browser or the sign-in hook, or
 * blocks it. At start a coroutine gathers facts about the server, the account and the recorder and
 * opens the page they call for. The functions find the window by its label and the shared state
 * through the application on each call, and mostly do nothing when either is absent.
 */
#include "app/windows/main_window.hpp"

#include "app/shell/background.hpp"
#include "app/bridge/page_script.hpp"
#include "config/build.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::window {
namespace {

constexpr std::string_view target = "vornu::window";

std::shared_ptr<shell::Window> main_window(const shell::App& app) { return app ? app->window(main_label) : nullptr; }

std::shared_ptr<state::AppState> app_state(const shell::App& app) {
  return app ? app->try_state<state::AppState>() : nullptr;
}

}  // namespace

// One set of callbacks for the whole program. Each may be empty, so callers test it before the
// call; no lock guards the set.
WindowHooks& hooks() {
  static WindowHooks h;
  return h;
}

// Needs a non-null `app`. A server address that yields no origins is a programming error and
// throws, while a failed window creation comes back in the result.
shell::Result<std::shared_ptr<shell::Window>> create_main_window(const shell::App& app, std::string_view server_url,
                                                                 bool overridden,
                                                                 std::shared_ptr<shell::Menu> menu, bool visible) {
  auto origins = app_origins(server_url);
  if (!origins) throw std::logic_error("server url is http(s)");
  shell::WindowOptions o;
  o.label = std::string(main_label);
  o.url = "index.html";
  o.title = main_window_title(server_url, overridden);
  o.inner_size = shell::Size{1000, 720};
  o.min_inner_size = shell::Size{400, 480};
  o.visible = visible;
  o.menu = std::move(menu);
  // The page bridge, rendered once for this server: the window's only initialisation script.
  o.init_script = shell::InitScript{
      bridge::render_page_bridge_script({.server_origin = api::origin_text(origins->server),
                                         .platform = config::platform_word,
                                         .version = config::version,
                                         .connect_scheme = "vornu"}),
      true};
  // Each handler keeps its own handle and its own copy of the origins. The handle is weak:
  // the window belongs to the application, and a strong one would keep it alive for ever.
  std::weak_ptr<shell::AppHandle> weak = app;
  // The origins are copied because the local variable is gone by the time the handler runs. If the
  // application has ended, the weak handle gives null and the filter still answers.
  o.on_navigation = [weak, origins = *origins](const url::Url& u) {
    return filter_main_navigation(weak.lock(), origins, u);
  };
  o.on_new_window = [weak, origins = *origins](const url::Url& u, const shell::NewWindowFeatures&) {
    return main_new_window_handler(weak.lock(), origins, u);
  };
  o.on_page_load = [](shell::Window& w, const url::Url& u, shell::PageLoad e) { main_page_load_handler(w, u, e); };
  return app->create_window(std::move(o));
}

// True only when the window itself may load the address. The other cases are dealt with here, and
// false keeps the current page in place.
bool filter_main_navigation(const shell::App& app, const AppOrigins& origins, const url::Url& address) {
  switch (main_navigation(origins, address)) {
    case Navigation::Allow:
      return true;
    case Navigation::BrowserSignIn:
      if (app && hooks().browser_sign_in) hooks().browser_sign_in(app);
      return false;
    case Navigation::OpenOutside:
      if (app) {
        if (auto opened = app->opener().open_url(address.href()); !opened)
          log::warn(target, "cannot open the default browser: {}", text::error_for_log(opened.error()));
      }
      return false;
    case Navigation::Blocked:
      log::warn(target, "blocked navigation to scheme {}", address.scheme());
      return false;
  }
  return false;
}

// Always refuses the new window. An address that passes the filter and belongs to the server opens
// in the main window instead; sign-in and outside links have already been handled by the filter.
bool main_new_window_handler(const shell::App& app, const AppOrigins& origins, const url::Url& address) {
  if (filter_main_navigation(app, origins, address) && same_origin(origins.server, address)) {
    if (auto w = main_window(app)) (void)w->navigate(address);
  }
  return false;
}

void main_page_load_handler(shell::Window& window, const url::Url& address, shell::PageLoad event) {
  auto app = window.app();
  auto st = app_state(app);
  if (!st) return;
  // Leaving the server's origin cancels caption forwarding, on the start of a load as well as on
  // its end.
  if (!same_origin(st->origins.server, address)) st->set_caption_forwarding(std::nullopt);
  if (event == shell::PageLoad::Finished) {
    if (hooks().on_sign_in_changed) hooks().on_sign_in_changed(app, address);
    return;
  }
  // A page starting to load ends the set-up meters; they stop on the blocking pool.
  if (!st->runtime) return;
  auto mic = app->try_state<state::Meter>();
  auto system = app->try_state<state::SystemAudioMeter>();
  // A meter that was never registered gives a null slot and is skipped.
  for (auto slot : {mic ? mic->slot : nullptr, system ? system->slot : nullptr})
    if (slot) st->runtime->spawn("meter-stop", background::stop_meter(*st->runtime, slot));
}

// Takes the handle by value so that it outlives the suspensions below.
rt::Task<void> route(shell::App app) {
  auto st = app_state(app);
  if (!st || !st->api) co_return;
  auto request = st->api->api_send_unauthenticated(api::ApiMethod::Get, "/api/app/config", "", std::nullopt);
  auto reply = co_await std::move(request);
  RouteFacts facts;
  // Only whether a reply arrived counts here; its content is not read.
  facts.reachable = reply.has_value();
  // The session cookie is looked up only once the server has answered, so an offline start does
  // not touch the credential store.
  if (facts.reachable && st->credentials) {
    auto read = st->credentials->read_session_cookie();
    facts.signed_in = co_await std::move(read);
  }
  if (st->app_config) facts.below_minimum = api::is_below_minimum_version(st->app_config->snapshot());
  // Without a recorder link there is nothing to be busy, so the recorder counts as idle.
  facts.recorder_idle = !st->recorder_link || st->recorder_link->busy_flags() == 0;
  facts.setup_done = st->settings && st->settings->snapshot().app_setup_done;
  switch (first_page(facts)) {
    case FirstPage::Offline:
      open_local_page(app, LocalPage::Offline);
      break;
    case FirstPage::Onboarding: {
      // Asks for the onboarding address with the setup flag false, whatever is stored; the home
      // page passes the stored flag instead.
      auto u = url::Url::parse(api::onboarding_url(st->server_url, false, st->english() ? "en" : "ja"));
      open_server_page(app, u ? std::optional<url::Url>(*u) : std::nullopt);
      break;
    }
    case FirstPage::Update:
      open_local_page(app, LocalPage::Update);
      break;
    case FirstPage::Home:
      open_home_page(app);
      break;
  }
}

void open_local_page(const shell::App& app, LocalPage page) {
  auto w = main_window(app);
  if (!w) return;
  if (auto r = w->navigate(local_page_url(page)); !r)
    log::warn(target, "cannot open {}: {}", local_page_file(page), text::error_for_log(r.error()));
}

// Shows only addresses of the configured server. None, or one from another origin, is replaced by
// the server's base address, so a failed parse in a caller still leads to a page.
void open_server_page(const shell::App& app, std::optional<url::Url> address) {
  auto st = app_state(app);
  if (!st) return;
  std::optional<url::Url> to;
  if (address && same_origin(st->origins.server, *address)) to = std::move(address);
  if (!to) {
    auto base = url::Url::parse(st->server_url);
    if (!base) return;
    to = *base;
  }
  auto w = main_window(app);
  if (!w) return;
  if (auto r = w->navigate(*to); !r) log::warn(target, "cannot open the server page: {}", text::error_for_log(r.error()));
}

// Avoids reloading a page that is already open. Only origin and path are compared: with /notes?a=1
// shown, a request for /notes?b=2 changes nothing.
void ensure_server_page(const shell::App& app, const url::Url& address) {
  if (auto w = main_window(app)) {
    if (auto current = w->url()) {
      auto a = current->origin(), b = address.origin();
      // Opaque origins never match, even each other, so such a page is always replaced.
      bool same = !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
      if (same && current->path() == address.path()) return;
    }
  }
  open_server_page(app, address);
}

void open_home_page(const shell::App& app) {
  auto st = app_state(app);
  if (!st) return;
  // Missing settings count as setup not done.
  bool done = st->settings && st->settings->snapshot().app_setup_done;
  if (!done) log::info(target, "app setup not done on this PC; opening it");
  auto u = url::Url::parse(api::onboarding_url(st->server_url, done, st->english() ? "en" : "ja"));
  open_server_page(app, u ? std::optional<url::Url>(*u) : std::nullopt);
}

void show_main_window(const shell::App& app) {
  auto w = main_window(app);
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

// A state the system cannot report counts as not in front, so true means that all three checks
// succeeded.
bool main_window_in_front(const shell::App& app) {
  auto w = main_window(app);
  if (!w) return false;
  auto visible = w->is_visible();
  if (!visible || !*visible) return false;
  auto minimized = w->is_minimized();
  if (!minimized || *minimized) return false;
  auto focused = w->is_focused();
  return focused && *focused;
}

// Tries the monitor under the pointer, then the main window's, then the primary one. Each query
// can fail or succeed without finding a monitor, hence the double test before the value is taken.
std::optional<shell::Monitor> pick_monitor(const shell::App& app) {
  if (!app) return std::nullopt;
  if (auto p = app->cursor_position()) {
    if (auto m = app->monitor_from_point(*p); m && *m) return **m;
  }
  if (auto w = main_window(app)) {
    if (auto m = w->current_monitor(); m && *m) return **m;
  }
  if (auto m = app->primary_monitor(); m && *m) return **m;
  return std::nullopt;
}

}  // namespace vornu::window

/*
 * Fills structs of callbacks through which the pairing and sign-in code reaches the shell. The
 * callbacks hold the application weakly and lock it on each call, so one that fires after the
 * application is gone does nothing or reports failure. An incoming link goes as text to
 * pairing::handle_deep_link, whose handler can spawn a runtime task that works on the session
 * storage and its cookie writer. The browser sign-in and the link handler take their pairing slot
 * and clock from the wiring, so both should be built from the same one.
 */
#include "app/shell/auth.hpp"

#include "app/windows/main_window.hpp"
#include "app/shell/notice_texts.hpp"

namespace vornu::app {
namespace {

// The listener lives inside the application, so what it holds keeps only a weak handle.
using WeakApp = std::weak_ptr<shell::AppHandle>;

class ShellCookieWriter final : public pairing::WebviewCookieWriter {
 public:
  ShellCookieWriter(WeakApp app, std::shared_ptr<pairing::WebviewCookieWriter> store)
      : app_(std::move(app)), store_(std::move(store)) {}
  bool has_main_window() override {
    auto app = app_.lock();
    return app && store_ && app->window("main") != nullptr;
  }
  // True means the main thread took the job, not that the cookie was written: the store's own
  // result is dropped inside the job.
  bool post_cookie(pairing::StoredCookie cookie) override {
    auto app = app_.lock();
    if (!app || !store_) return false;
    // The job gets its own share of the store instead of `this`, so it stays valid if this writer
    // is destroyed before the job runs.
    auto store = store_;
    auto posted = app->run_on_main_thread([store, c = std::move(cookie)]() mutable { store->post_cookie(std::move(c)); });
    return posted.has_value();
  }

 private:
  WeakApp app_;
  std::shared_ptr<pairing::WebviewCookieWriter> store_;
};

}  // namespace

// The result tells only whether the window exists: an address that does not parse, or a navigation
// that fails, still gives true.
bool navigate_main(const shell::App& app, const std::string& address) {
  auto w = app->window("main");
  if (!w) return false;
  auto u = url::Url::parse(address);
  if (u) (void)w->navigate(*u);
  return true;
}

std::shared_ptr<pairing::WebviewCookieWriter> main_cookie_writer(shell::App app) {
  // The cast gives null when the shell's cookie store is not a pairing writer. The wrapper is
  // returned even so, and then answers false to both calls.
  auto store = std::dynamic_pointer_cast<pairing::WebviewCookieWriter>(app->main_cookies());
  return std::make_shared<ShellCookieWriter>(WeakApp(app), std::move(store));
}

pairing::BrowserSignIn browser_sign_in(const SignInWiring& w) {
  pairing::BrowserSignIn d;
  d.base_url = w.base_url;
  d.slot = w.slot;
  d.clock = w.clock;
  d.tenant_key = w.tenant_key;
  d.english = w.english;
  // The callbacks outlive this call while `w` is only a reference, so they capture copies of what
  // they need.
  WeakApp weak = w.app;
  d.open_browser = [weak](const std::string& address) -> std::expected<void, std::string> {
    auto app = weak.lock();
    if (!app) return std::unexpected(std::string("the application is gone"));
    return app->opener().open_url(address);
  };
  d.show_waiting_page = [weak] {
    if (auto app = weak.lock()) navigate_main(app, std::string(shell::local_origin) + "/signin.html?waiting=1");
  };
  return d;
}

pairing::SessionStorage session_storage(const SignInWiring& w) {
  pairing::SessionStorage s;
  s.base_url = w.base_url;
  s.writer = main_cookie_writer(w.app);
  s.clock = w.clock;
  s.runtime = w.runtime;
  WeakApp weak = w.app;
  auto home = w.open_home_page;
  // The window is shown before the home page is requested; an empty `home` leaves it at showing
  // the window.
  s.on_stored = [weak, home] {
    if (auto app = weak.lock()) window::show_main_window(app);
    if (home) home();
  };
  return s;
}

pairing::LinkHandler link_handler(const SignInWiring& w) {
  pairing::LinkHandler h;
  h.base_url = w.base_url;
  h.slot = w.slot;
  h.clock = w.clock;
  // Both spawn hooks, and any copies of the handler, share this one storage. The runtime is a raw
  // pointer used without a check, so it must be set and must outlive the handler.
  auto storage = std::make_shared<pairing::SessionStorage>(session_storage(w));
  rt::Runtime* runtime = w.runtime;
  auto client = w.client;
  h.spawn_store_session = [runtime, storage](pairing::SessionCookie c) {
    runtime->spawn("sign-in: store session", pairing::store_session(*storage, std::move(c)));
  };
  h.spawn_exchange = [runtime, storage, client](std::string code, std::string verifier) {
    runtime->spawn("sign-in: code exchange",
                   pairing::exchange_sign_in_code(*storage, *client, std::move(code), std::move(verifier)));
  };
  WeakApp weak = w.app;
  h.navigate_main = [weak](const std::string& a) {
    auto app = weak.lock();
    return app && navigate_main(app, a);
  };
  h.show_main_window = [weak] {
    if (auto app = weak.lock()) window::show_main_window(app);
  };
  h.store_tenant_key = w.store_tenant_key;
  return h;
}

signin::SignInState sign_in_state(const shell::App& app) {
  signin::SignInState s;
  WeakApp weak = app;
  s.unsent_notice_body = signed_out_notice;
  s.notify = [weak](const std::string& title, const std::string& body) {
    if (auto a = weak.lock()) (void)a->notifications().show(title, body);
  };
  return s;
}

// The listener owns the handler from here on. Links that arrive together are passed on in one
// call, in their order.
void listen_for_links(const shell::App& app, pairing::LinkHandler handler) {
  app->link_scheme().on_open_url([handler = std::move(handler)](const std::vector<url::Url>& links) {
    std::vector<std::string> texts;
    texts.reserve(links.size());
    for (const auto& l : links) texts.push_back(l.href());
    pairing::handle_deep_link(handler, texts);
  });
}

}  // namespace vornu::app

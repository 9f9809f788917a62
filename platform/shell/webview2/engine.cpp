/*
 * Runs WebView2 webviews in native windows and gives other threads access to their cookies.
 * start_engine finds the runtime and creates the environment; Engine then starts a HostState for
 * each window, which goes through controller, settings, subscriptions and scripts to the first
 * navigation before the caller receives its Host. Creation and script completions return through
 * the posted loop with weak references, so a host that has gone is skipped. EngineState is shared
 * by hosts and cookie store, and its mutex guards the managers, the host count and the starting
 * hosts. Closing, fatal failure and the single recreation all pass through teardown.
 */
#include "platform/shell/webview2/engine.hpp"

#include <shlwapi.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/dispatch.hpp"

namespace vornu::shell::webview2 {
namespace {

using namespace wv2;

constexpr std::string_view kTarget = "vornu::webview";
// read_list stops once it has kept this many cookies; the limit below is per name or value, and a
// longer one drops that cookie alone.
constexpr std::size_t kMaxCookies = 512;
constexpr std::size_t kMaxCookieUnits = 4096;

// A kind without a case here still gets a text with its number, so the log can tell it apart.
std::string kind_text(ProcessFailedKind kind) {
  switch (kind) {
    case kBrowserProcessExited: return "browser process exited";
    case kRenderProcessExited: return "page process exited";
    case kRenderProcessUnresponsive: return "page process unresponsive";
    case kFrameRenderProcessExited: return "frame process exited";
    case kGpuProcessExited: return "GPU process exited";
    default: return fmt::format("process failure of kind {}", static_cast<int>(kind));
  }
}

// Switches on the plain number, and a kind it has no word for is logged as that number.
std::string permission_text(PermissionKind kind) {
  switch (static_cast<int>(kind)) {
    case 1: return "microphone";
    case 2: return "camera";
    case 3: return "geolocation";
    case 4: return "notifications";
    case 5: return "sensors";
    case 6: return "clipboard read";
    default: return fmt::format("kind {}", static_cast<int>(kind));
  }
}

// The address in `s`; none when absent, too long or not a URL.
std::optional<url::Url> read_url(const CoString& s) {
  // The limit applies before conversion and parsing, so an overlong address costs no more than the
  // bounded scan. Callers see the same empty result for a missing, overlong or malformed address.
  auto text = s.utf8(kMaxUriUnits);
  if (!text) return std::nullopt;
  auto u = url::Url::parse(*text);
  if (!u) return std::nullopt;
  return *u;
}

// Declared ahead because EngineState owns the store while the store's methods need EngineState
// complete. The store points back weakly; two strong references would keep both alive for ever.
class CookieStore;

// What the hosts share: the environment, the loop and the live webviews' cookie managers.
struct EngineState {
  Ref<ICoreWebView2Environment> environment;
  EngineHooks hooks;
  // Guards managers, live_hosts and starting. The environment, the hooks and the store are set
  // while the engine is being made, before it has hosts, and are read without the lock.
  std::mutex m;
  // The host's address is the key by which teardown finds its own entry. A recreated webview is
  // appended again at the end.
  std::vector<std::pair<const void*, Ref<ICoreWebView2CookieManager>>> managers;  // by host, in creation order
  // Counts a host from its construction until it closes, dies or is destroyed, so one still
  // waiting for its controller is included.
  int live_hosts = 0;
  std::shared_ptr<CookieStore> cookies;
  // Hosts between create() and their done: what keeps them alive until the caller has them.
  std::vector<std::shared_ptr<void>> starting;

  // Returns an owning copy taken under the lock, so the manager stays referenced even if its host
  // erases the entry right afterwards. The oldest entry serves for all cookie work; the result is
  // empty while no webview has supplied one.
  Ref<ICoreWebView2CookieManager> manager() {
    std::lock_guard lock(m);
    return managers.empty() ? Ref<ICoreWebView2CookieManager>() : managers.front().second;
  }
};

// One read of the cookies handed to the loop and awaited by the caller's thread.
struct CookieRead {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<api::WebviewCookie>> result;
  // The first result wins and later ones are ignored. Result and flag change under one lock, so a
  // waiter that sees done also sees the result.
  void finish(std::optional<std::vector<api::WebviewCookie>> r) {
    std::lock_guard lock(m);
    if (done) return;
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

class CookieStore final : public platform::WebviewCookieStore, public pairing::WebviewCookieWriter {
 public:
  explicit CookieStore(std::weak_ptr<EngineState> engine) : engine_(std::move(engine)) {}

  // Blocks the calling thread until the loop has answered or cookie_wait has passed. An empty
  // optional means that the read was refused, failed or timed out; a list, even an empty one,
  // comes from a completed read.
  std::optional<std::vector<api::WebviewCookie>> cookies_for(const std::string& url) override {
    auto e = engine_.lock();
    if (!e) return std::nullopt;
    if (e->hooks.on_window_thread && e->hooks.on_window_thread()) {
      // The answer comes through the loop this thread is running.
      log::error(kTarget, "cookie read on the window thread refused");
      return std::nullopt;
    }
    // Shared between this thread, the posted task and the completion handler. After a timeout this
    // call returns while the others may still write their answer, which an object on this stack
    // would not survive.
    auto read = std::make_shared<CookieRead>();
    // A queued task should not prolong the engine's life. If the engine has gone when the task
    // runs, the read is finished with nothing and the caller need not wait out its time.
    std::weak_ptr<EngineState> weak = e;
    bool posted = e->hooks.post([weak, read, url] {
      auto e = weak.lock();
      auto manager = e ? e->manager() : Ref<ICoreWebView2CookieManager>();
      if (!manager) return read->finish(std::nullopt);
      auto handler = make_handler<ICoreWebView2GetCookiesCompletedHandler>(
          [read](HRESULT hr, ICoreWebView2CookieList* list) -> HRESULT {
            if (FAILED(hr) || !list) {
              log::warn(kTarget, "cookie read failed: {}", hr_text(FAILED(hr) ? hr : E_POINTER));
              read->finish(std::nullopt);
              return S_OK;
            }
            read->finish(read_list(list));
            return S_OK;
          });
      HRESULT hr = manager->lpVtbl->GetCookies(manager.get(), widen(url).c_str(), handler.get());
      // Without this finish a call that failed outright would leave the caller waiting for the
      // whole cookie_wait. Should the handler answer as well, finish ignores the second result.
      if (FAILED(hr)) {
        log::warn(kTarget, "cookie read failed: {}", hr_text(hr));
        read->finish(std::nullopt);
      }
    });
    if (!posted) return std::nullopt;
    std::unique_lock lock(read->m);
    // The predicate covers an answer that arrived before the wait began, as well as spurious
    // wake-ups.
    if (!read->cv.wait_for(lock, e->hooks.cookie_wait, [&] { return read->done; })) {
      log::warn(kTarget, "cookie read: no answer from the webview");
      return std::nullopt;
    }
    return read->result;
  }

  // Answers from the count of live hosts, so it is already true while the first webview is still
  // being created.
  bool has_main_window() override {
    auto e = engine_.lock();
    if (!e) return false;
    std::lock_guard lock(e->m);
    return e->live_hosts > 0;
  }

  // On the window thread, or without a hook to tell, the cookie is stored at once and the result
  // is the real outcome. From another thread, true means only that the task was queued; what
  // happens to the cookie later does not reach the caller.
  bool post_cookie(pairing::StoredCookie cookie) override {
    auto e = engine_.lock();
    if (!e) return false;
    if (e->hooks.on_window_thread && !e->hooks.on_window_thread()) {
      std::weak_ptr<EngineState> weak = e;
      return e->hooks.post([weak, c = std::move(cookie)]() mutable {
        if (auto e = weak.lock()) store(*e, std::move(c));
      });
    }
    return store(*e, std::move(cookie));
  }

 private:
  static std::vector<api::WebviewCookie> read_list(ICoreWebView2CookieList* list) {
    std::vector<api::WebviewCookie> out;
    UINT count = 0;
    if (FAILED(list->lpVtbl->get_Count(list, &count))) return out;
    // The limit is on cookies kept, so entries skipped as unreadable or too long do not use it up.
    // One bad cookie does not end the read.
    for (UINT i = 0; i < count && out.size() < kMaxCookies; ++i) {
      Ref<ICoreWebView2Cookie> c;
      if (FAILED(list->lpVtbl->GetValueAtIndex(list, i, c.put())) || !c) continue;
      CoString name, value;
      if (FAILED(c->lpVtbl->get_Name(c.get(), name.put())) || FAILED(c->lpVtbl->get_Value(c.get(), value.put())))
        continue;
      auto n = name.utf8(kMaxCookieUnits);
      auto v = value.utf8(kMaxCookieUnits);
      if (n && v) out.push_back({std::move(*n), std::move(*v)});
    }
    return out;
  }

  static bool store(EngineState& e, pairing::StoredCookie c) {
    auto manager = e.manager();
    if (!manager) {
      log::error(kTarget, "cookie not stored: no webview");
      return false;
    }
    Ref<ICoreWebView2Cookie> cookie;
    HRESULT hr = manager->lpVtbl->CreateCookie(manager.get(), widen(c.name).c_str(), widen(c.value).c_str(),
                                               widen(c.domain).c_str(), widen(c.path).c_str(), cookie.put());
    if (SUCCEEDED(hr) && cookie) hr = cookie->lpVtbl->put_Expires(cookie.get(), static_cast<double>(c.expires));
    if (SUCCEEDED(hr)) hr = cookie->lpVtbl->put_IsHttpOnly(cookie.get(), c.http_only ? TRUE : FALSE);
    if (SUCCEEDED(hr)) hr = cookie->lpVtbl->put_IsSecure(cookie.get(), c.secure ? TRUE : FALSE);
    // The calls before this one only fill a cookie object; this one puts it into the webview's
    // store. The attributes come first, so a failed put_IsHttpOnly or put_IsSecure means that
    // nothing is stored, rather than a cookie lacking that protection.
    if (SUCCEEDED(hr)) hr = manager->lpVtbl->AddOrUpdateCookie(manager.get(), cookie.get());
    if (FAILED(hr) || !cookie) {
      log::error(kTarget, "cookie not stored: {}", hr_text(FAILED(hr) ? hr : E_POINTER));
      return false;
    }
    return true;
  }

  std::weak_ptr<EngineState> engine_;
};

// One window's webview. Lives while the host or a pending completion holds it.
class HostState : public std::enable_shared_from_this<HostState> {
 public:
  HostState(std::shared_ptr<EngineState> engine, HWND window, WebviewOptions options, WebviewEvents events)
      : engine_(std::move(engine)), window_(window), options_(std::move(options)), events_(std::move(events)) {
    std::lock_guard lock(engine_->m);
    ++engine_->live_hosts;
  }
  // Runs harmlessly after close() or die(): teardown accepts a webview already released, and
  // counted_ stops a second decrement.
  ~HostState() {
    teardown();
    uncount();
  }

  // Separate from the constructor because begin() calls weak_from_this(), which yields nothing
  // until a shared_ptr owns the object.
  void start(WebviewEngine::Created done) {
    done_ = std::move(done);
    begin();
  }

  // Before the webview exists, success means only that the address was remembered. The last one
  // given replaces options_.url as the first page, and the same holds while a failed webview is
  // being replaced.
  Result<> navigate(const url::Url& to) {
    if (closed_) return std::unexpected(std::string("the webview is closed"));
    if (!webview_) {
      start_url_ = to.href();  // the first page once ready
      return {};
    }
    return check(webview_->lpVtbl->Navigate(webview_.get(), widen(to.href()).c_str()), "navigate");
  }
  Result<> reload() {
    if (!webview_) return std::unexpected(std::string("the webview is not ready"));
    return check(webview_->lpVtbl->Reload(webview_.get()), "reload");
  }
  // The rectangle is kept even without a controller; on_script_added applies it once the scripts
  // are in, for the first webview and for a recreated one. set_visible keeps its flag in the same
  // way.
  Result<> set_bounds(PixelRect r) {
    bounds_ = r;
    if (!controller_) return {};
    return apply_bounds();
  }
  Result<> parent_moved() {
    if (!controller_) return {};
    return check(controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_.get()), "follow its window");
  }
  Result<> set_visible(bool visible) {
    visible_ = visible;
    if (!controller_) return {};
    return check(controller_->lpVtbl->put_IsVisible(controller_.get(), visible ? TRUE : FALSE), "show or hide");
  }
  Result<> focus() {
    if (!controller_) return std::unexpected(std::string("the webview is not ready"));
    return check(controller_->lpVtbl->MoveFocus(controller_.get(), kMoveFocusProgrammatic), "focus");
  }
  // Sent as a string, so the page's listener receives JSON text that it must parse itself, not an
  // object.
  Result<> post_message(const std::string& json_text) {
    if (!webview_) return std::unexpected(std::string("the webview is not ready"));
    return check(webview_->lpVtbl->PostWebMessageAsString(webview_.get(), widen(json_text).c_str()), "post a message");
  }
  // Success means that the script was handed over, not that it ran. Its result is discarded and a
  // later failure is only logged; the handler captures nothing, so it may outlive this host.
  Result<> eval(const std::string& script) {
    if (!webview_) return std::unexpected(std::string("the webview is not ready"));
    auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT hr, LPCWSTR) -> HRESULT {
      if (FAILED(hr)) log::warn(kTarget, "script not run: {}", hr_text(hr));
      return S_OK;
    });
    return check(webview_->lpVtbl->ExecuteScript(webview_.get(), widen(script).c_str(), handler.get()), "run a script");
  }
  Result<url::Url> url() const {
    if (!webview_) return std::unexpected(std::string("the webview is not ready"));
    auto u = current_source();
    if (!u) return std::unexpected(std::string("the page's address is not known"));
    return *u;
  }
  // closed_ is set first, so tasks already queued find it and stop. The events are dropped before
  // teardown, so the owner hears nothing more while the webview is taken down.
  void close() {
    if (closed_) return;
    closed_ = true;
    events_ = {};
    teardown();
    uncount();
  }

 private:
  // Keeps each token with the function that takes it back, so teardown can undo the subscriptions
  // in one loop without knowing their events.
  struct Subscription {
    Token token{};
    HRESULT(__stdcall* remove)(ICoreWebView2*, Token) = nullptr;
  };

  // close(), die() and the destructor all come here, and more than one of them may run for the
  // same host. The flag makes sure live_hosts drops once.
  void uncount() {
    if (!counted_) return;
    counted_ = false;
    std::lock_guard lock(engine_->m);
    --engine_->live_hosts;
  }

  // The webview is gone for good: the creator or the owner hears why, once.
  void die(const std::string& text) {
    log::error(kTarget, "{}", text);
    closed_ = true;
    teardown();
    uncount();
    // Both callbacks are moved into locals before they run: either may release the host, and
    // neither may be called twice. While done_ is still set the creator gets the error and the
    // owner's report is not called.
    auto report = std::exchange(events_.on_process_failed, nullptr);
    events_ = {};
    if (done_) {
      auto done = std::exchange(done_, nullptr);
      done(std::unexpected(text));
    } else if (report) {
      report(text);
    }
  }

  // `what` completes the sentence "the webview could not ...", so callers pass a verb phrase such
  // as "resize". A failure is logged here and also returned.
  Result<> check(HRESULT hr, std::string_view what) {
    if (SUCCEEDED(hr)) return {};
    std::string text = fmt::format("the webview could not {}: {}", what, hr_text(hr));
    log::warn(kTarget, "{}", text);
    return std::unexpected(std::move(text));
  }

  // Needs controller_ to be set. RECT wants edges where PixelRect has sizes: x 10, y 20, width 300
  // and height 200 become right 310 and bottom 220. Without bounds of its own the webview fills
  // the client area, and with a destroyed window the rectangle stays empty.
  Result<> apply_bounds() {
    RECT r{};
    if (bounds_) {
      r = RECT{bounds_->x, bounds_->y, bounds_->x + bounds_->width, bounds_->y + bounds_->height};
    } else if (window_ && IsWindow(window_)) {
      GetClientRect(window_, &r);
    }
    return check(controller_->lpVtbl->put_Bounds(controller_.get(), r), "resize");
  }

  // Asks the webview at each call instead of keeping a copy, so the sender check and the restart
  // address go by where the page is now.
  std::optional<url::Url> current_source() const {
    CoString s;
    if (!webview_ || FAILED(webview_->lpVtbl->get_Source(webview_.get(), s.put()))) return std::nullopt;
    return read_url(s);
  }

  // Asks the environment for a controller in the window; everything else follows its completion.
  void begin() {
    std::weak_ptr<HostState> weak = weak_from_this();
    // Copied because the completion may arrive after the host and the engine have gone, and it
    // still needs a way to the loop.
    auto post = engine_->hooks.post;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [weak, post](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
          // The callback's pointer is only borrowed for the call, so the posted task needs a
          // reference of its own.
          auto held = Ref<ICoreWebView2Controller>::retain(controller);
          bool posted = post([weak, hr, held]() mutable {
            if (auto self = weak.lock()) self->on_controller(hr, std::move(held));
            else if (held) held->lpVtbl->Close(held.get());
          });
          // A controller that reaches no host must still be closed, or its webview would stay in
          // the window. The posted task does that for a host that has gone, this line for a loop
          // that refuses the task, and on_controller for a host closed meanwhile.
          if (!posted && held) held->lpVtbl->Close(held.get());
          return S_OK;
        });
    HRESULT hr = engine_->environment->lpVtbl->CreateCoreWebView2Controller(engine_->environment.get(), window_,
                                                                             handler.get());
    if (FAILED(hr)) {
      std::string text = fmt::format("cannot create a webview: {}", hr_text(hr));
      // An immediate failure takes the same way through the loop as a completion, so done is not
      // called from inside create().
      post([weak, text] {
        if (auto self = weak.lock()) self->die(text);
      });
    }
  }

  void on_controller(HRESULT hr, Ref<ICoreWebView2Controller> controller) {
    if (closed_) {
      if (controller) controller->lpVtbl->Close(controller.get());
      return;
    }
    if (FAILED(hr) || !controller) return die(fmt::format("cannot create a webview: {}", hr_text(FAILED(hr) ? hr : E_POINTER)));
    controller_ = std::move(controller);
    // die() tears down whatever setup had finished, including the subscriptions made before the
    // step that failed.
    if (auto r = setup(); !r) return die(r.error());
  }

  // Settings, handlers and the filter are all in place before any navigation, so the first page
  // already runs under them. A failed step ends the webview, except for the cookie manager,
  // without which pages still work.
  Result<> setup() {
    HRESULT hr = controller_->lpVtbl->get_CoreWebView2(controller_.get(), webview_.put());
    if (FAILED(hr) || !webview_) return std::unexpected(fmt::format("the webview has no page: {}", hr_text(FAILED(hr) ? hr : E_POINTER)));
    if (auto r = apply_settings(); !r) return r;
    if (auto r = subscribe(); !r) return r;
    hr = webview_->lpVtbl->AddWebResourceRequestedFilter(webview_.get(), widen(std::string(local_origin) + "/*").c_str(),
                                                         kWebResourceContextAll);
    if (FAILED(hr)) return std::unexpected(fmt::format("the local pages cannot be served: {}", hr_text(hr)));
    if (auto v2 = query<ICoreWebView2_2>(webview_.get())) {
      Ref<ICoreWebView2CookieManager> manager;
      HRESULT mhr = v2->lpVtbl->get_CookieManager(v2.get(), manager.put());
      if (SUCCEEDED(mhr) && manager) {
        std::lock_guard lock(engine_->m);
        engine_->managers.emplace_back(this, std::move(manager));
      } else {
        log::warn(kTarget, "the webview has no cookie manager: {}", hr_text(FAILED(mhr) ? mhr : E_POINTER));
      }
    } else {
      log::warn(kTarget, "the webview runtime is too old for cookies");
    }
    // The engine's script first, then the window's; the page loads once both are in.
    std::vector<std::string> scripts{engine_script()};
    // The runtime runs added scripts in child frames too, so a script meant for the top page alone
    // goes through top_frame_only first.
    if (options_.init_script)
      scripts.push_back(options_.init_script->top_frame_only ? top_frame_only(options_.init_script->text)
                                                             : options_.init_script->text);
    // Set to the full number before any script is added. With two scripts the count goes from 2 to
    // 1, which waits, and then to 0, which opens the page.
    scripts_pending_ = static_cast<int>(scripts.size());
    std::weak_ptr<HostState> weak = weak_from_this();
    auto post = engine_->hooks.post;
    // teardown raises the number, so a late completion from a failed webview is not counted
    // against the scripts of its replacement.
    int generation = generation_;
    for (const auto& s : scripts) {
      auto handler = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [weak, post, generation](HRESULT hr, LPCWSTR) -> HRESULT {
            post([weak, hr, generation] {
              if (auto self = weak.lock()) self->on_script_added(hr, generation);
            });
            return S_OK;
          });
      hr = webview_->lpVtbl->AddScriptToExecuteOnDocumentCreated(webview_.get(), widen(s).c_str(), handler.get());
      if (FAILED(hr)) return std::unexpected(fmt::format("the page scripts cannot be added: {}", hr_text(hr)));
    }
    return {};
  }

  // Ignores completions for a closed host, for an earlier webview, or after the count has already
  // been settled.
  void on_script_added(HRESULT hr, int generation) {
    if (closed_ || generation != generation_ || scripts_pending_ <= 0) return;
    if (FAILED(hr)) {
      scripts_pending_ = 0;
      return die(fmt::format("the page scripts cannot be added: {}", hr_text(hr)));
    }
    if (--scripts_pending_ > 0) return;
    // A failed resize or show is not fatal: the page still loads, and the owner can set bounds and
    // visibility again later.
    if (auto r = apply_bounds(); !r) log::warn(kTarget, "{}", r.error());
    (void)set_visible(visible_);
    // start_url_ holds an address given before the webview was ready, or the page shown when the
    // previous webview failed.
    std::string first = start_url_.empty() ? options_.url : start_url_;
    if (auto r = check(webview_->lpVtbl->Navigate(webview_.get(), widen(first).c_str()), "open its first page"); !r)
      return die(r.error());
    // Empty after a recreation, because the owner already has its Host, which keeps working
    // through this same state. In a first creation the caller gets the host once Navigate has been
    // accepted, not when the page has loaded.
    if (done_) {
      auto done = std::exchange(done_, nullptr);
      done(std::unique_ptr<WebviewHost>(make_host()));
    }
  }

  // Defined further down, where Host is complete.
  WebviewHost* make_host();

  template <class H, class F>
  Result<> add(HRESULT(__stdcall* adder)(ICoreWebView2*, H*, Token*), HRESULT(__stdcall* remover)(ICoreWebView2*, Token),
               std::string_view what, F&& fn) {
    auto handler = make_handler<H>(std::forward<F>(fn));
    Subscription s;
    s.remove = remover;
    HRESULT hr = adder(webview_.get(), handler.get(), &s.token);
    if (FAILED(hr)) return std::unexpected(fmt::format("cannot watch the webview's {}: {}", what, hr_text(hr)));
    // Recorded only after success, so teardown hands back only tokens the runtime issued. The
    // local handler reference ends here; the webview's own keeps the handler alive.
    subscriptions_.push_back(s);
    return {};
  }

  // Handlers hold the host weakly: the webview holds them, and the host holds the webview.
  Result<> subscribe() {
    std::weak_ptr<HostState> weak = weak_from_this();
    const auto* v = webview_->lpVtbl;
    // Each further subscription is tried only while r is good, so the first failure is the one
    // returned.
    Result<> r = add<ICoreWebView2WebMessageReceivedEventHandler>(
        v->add_WebMessageReceived, v->remove_WebMessageReceived, "messages",
        [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
          if (auto self = weak.lock(); self && args) self->on_message(args);
          return S_OK;
        });
    if (r)
      r = add<ICoreWebView2NavigationStartingEventHandler>(
          v->add_NavigationStarting, v->remove_NavigationStarting, "navigations",
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            if (!args) return S_OK;
            auto self = weak.lock();
            // Fails closed: a navigation goes ahead only if a live host agrees to it.
            if (!self || !self->on_navigation_starting(args)) args->lpVtbl->put_Cancel(args, TRUE);
            return S_OK;
          });
    if (r)
      r = add<ICoreWebView2NavigationCompletedEventHandler>(
          v->add_NavigationCompleted, v->remove_NavigationCompleted, "page loads",
          [weak](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
            if (auto self = weak.lock(); self && args) self->on_navigation_completed(args);
            return S_OK;
          });
    if (r)
      r = add<ICoreWebView2NewWindowRequestedEventHandler>(
          v->add_NewWindowRequested, v->remove_NewWindowRequested, "new windows",
          [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            if (!args) return S_OK;
            // Never a window of the runtime's own, outside the shell's windows and policy.
            args->lpVtbl->put_Handled(args, TRUE);
            if (auto self = weak.lock()) self->on_new_window(args);
            return S_OK;
          });
    if (r)
      r = add<ICoreWebView2WebResourceRequestedEventHandler>(
          v->add_WebResourceRequested, v->remove_WebResourceRequested, "requests",
          [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            if (auto self = weak.lock(); self && args) self->on_resource_requested(args);
            return S_OK;
          });
    if (r)
      r = add<ICoreWebView2PermissionRequestedEventHandler>(
          v->add_PermissionRequested, v->remove_PermissionRequested, "permission requests",
          [weak](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            if (!args) return S_OK;
            // Denied before the host is consulted, so the answer stands even if the host has gone.
            // on_permission only logs it.
            args->lpVtbl->put_State(args, kPermissionDeny);
            if (auto self = weak.lock()) self->on_permission(args);
            return S_OK;
          });
    if (r)
      r = add<ICoreWebView2ProcessFailedEventHandler>(
          v->add_ProcessFailed, v->remove_ProcessFailed, "process",
          [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            if (auto self = weak.lock(); self && args) self->on_process_failed(args);
            return S_OK;
          });
    return r;
  }

  // r carries the first failure along the row of calls; once it is set, the remaining settings are
  // skipped and the message names the one that failed.
  void apply_setting(HRESULT (*put)(ICoreWebView2Settings*, BOOL), ICoreWebView2Settings* s, BOOL value,
                     std::string_view name, Result<>& r) {
    if (!r) return;
    HRESULT hr = put(s, value);
    if (FAILED(hr)) r = std::unexpected(fmt::format("the webview's setting {} cannot be set: {}", name, hr_text(hr)));
  }

  // A setting that cannot be set fails the whole setup, so no page is opened with, for instance,
  // dev tools or host objects left on.
  Result<> apply_settings() {
    Ref<ICoreWebView2Settings> settings;
    HRESULT hr = webview_->lpVtbl->get_Settings(webview_.get(), settings.put());
    if (FAILED(hr) || !settings)
      return std::unexpected(fmt::format("the webview has no settings: {}", hr_text(FAILED(hr) ? hr : E_POINTER)));
    const auto* v = settings->lpVtbl;
    Result<> r;
    apply_setting(v->put_IsScriptEnabled, settings.get(), TRUE, "script", r);
    apply_setting(v->put_IsWebMessageEnabled, settings.get(), TRUE, "web messages", r);
    apply_setting(v->put_AreDevToolsEnabled, settings.get(), FALSE, "dev tools", r);
    apply_setting(v->put_AreDefaultContextMenusEnabled, settings.get(), FALSE, "context menus", r);
    apply_setting(v->put_IsStatusBarEnabled, settings.get(), FALSE, "status bar", r);
    apply_setting(v->put_IsZoomControlEnabled, settings.get(), FALSE, "zoom", r);
    apply_setting(v->put_AreHostObjectsAllowed, settings.get(), FALSE, "host objects", r);
    // The pages' own confirm and alert calls show the runtime's dialogs.
    apply_setting(v->put_AreDefaultScriptDialogsEnabled, settings.get(), TRUE, "script dialogs", r);
    return r;
  }

  // Counts in windows of at least a second, each opened by the first message after the previous
  // one has run out. Messages over the limit return false and are tallied; the tally is logged
  // when the next window opens, so there is one log line for a flood and not one per message.
  bool within_rate() {
    auto now = engine_->hooks.now ? engine_->hooks.now() : std::chrono::steady_clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
      if (dropped_ > 0) log::warn(kTarget, "{} page messages over {} a second dropped", dropped_, kMaxMessagesPerSecond);
      window_start_ = now;
      in_window_ = 0;
      dropped_ = 0;
    }
    if (in_window_ >= kMaxMessagesPerSecond) {
      ++dropped_;
      return false;
    }
    ++in_window_;
    return true;
  }

  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (closed_ || !events_.on_message) return;
    // Checked before any string is fetched, so a dropped message costs no allocation or parsing.
    if (!within_rate()) return;
    CoString source_text, body;
    if (FAILED(args->lpVtbl->get_Source(args, source_text.put()))) return log::warn(kTarget, "message without a sender dropped");
    auto source = read_url(source_text);
    if (!source) return log::warn(kTarget, "message from an unreadable sender address dropped");
    if (FAILED(args->lpVtbl->TryGetWebMessageAsString(args, body.put())))
      return log::warn(kTarget, "message that is not text dropped (from {})", source->origin().serialize());
    auto text = body.utf8(kMaxMessageUnits);
    if (!text) return log::warn(kTarget, "message too long or not UTF-16 dropped (from {})", source->origin().serialize());
    // The sender must be the document the webview shows; anything else is not the top page.
    auto shown = current_source();
    // Origins are compared, not whole addresses, so a page may change its path and still be heard.
    // A message from a page that has since been left for another origin is dropped.
    if (!shown || !url::same_origin(*shown, *source))
      return log::warn(kTarget, "message from {} dropped: the page shown is elsewhere", source->origin().serialize());
    // A copy is called, since the owner may close the host from inside the callback, which clears
    // events_ and would destroy the function while it runs. The other event callbacks are copied
    // for the same reason.
    auto on_message = events_.on_message;
    on_message(*source, std::move(*text));
  }

  // False makes the caller cancel the navigation, which is also the answer for a closed host or an
  // address that cannot be read. Without a deciding callback every readable address is allowed.
  bool on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    if (closed_) return false;
    CoString uri;
    if (FAILED(args->lpVtbl->get_Uri(args, uri.put()))) return false;
    auto to = read_url(uri);
    if (!to) {
      log::warn(kTarget, "navigation to an unreadable address blocked");
      return false;
    }
    if (events_.on_navigation_starting) {
      auto decide = events_.on_navigation_starting;
      if (!decide(*to)) return false;
    }
    // Comes after the decision, so Started is reported only for navigations that were allowed.
    // events_ is looked at afresh because decide may have closed the host and emptied it.
    if (events_.on_page_load) {
      auto load = events_.on_page_load;
      load(*to, PageLoad::Started);
    }
    return true;
  }

  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    if (closed_) return;
    BOOL ok = FALSE;
    WebErrorStatus status = 0;
    args->lpVtbl->get_IsSuccess(args, &ok);
    if (!ok) {
      args->lpVtbl->get_WebErrorStatus(args, &status);
      log::info(kTarget, "page load ended without success (status {})", status);
    }
    auto at = current_source();
    // Finished is reported after a failed load too; the status goes to the log, not to the owner.
    if (at && events_.on_page_load) {
      auto load = events_.on_page_load;
      load(*at, PageLoad::Finished);
    }
  }

  void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (closed_ || !events_.on_new_window) return;
    CoString uri;
    if (FAILED(args->lpVtbl->get_Uri(args, uri.put()))) return;
    auto to = read_url(uri);
    if (!to) return log::warn(kTarget, "new window for an unreadable address refused");
    NewWindowFeatures features;
    Ref<ICoreWebView2WindowFeatures> f;
    if (SUCCEEDED(args->lpVtbl->get_WindowFeatures(args, f.put())) && f) {
      BOOL has = FALSE;
      UINT32 a = 0, b = 0;
      // The size is set as a pair or left unset, as is the position below, so the owner never sees
      // a width without its height.
      if (SUCCEEDED(f->lpVtbl->get_HasSize(f.get(), &has)) && has && SUCCEEDED(f->lpVtbl->get_Width(f.get(), &a)) &&
          SUCCEEDED(f->lpVtbl->get_Height(f.get(), &b)))
        features.size = Size{static_cast<double>(a), static_cast<double>(b)};
      has = FALSE;
      if (SUCCEEDED(f->lpVtbl->get_HasPosition(f.get(), &has)) && has && SUCCEEDED(f->lpVtbl->get_Left(f.get(), &a)) &&
          SUCCEEDED(f->lpVtbl->get_Top(f.get(), &b)))
        features.position = Position{static_cast<double>(a), static_cast<double>(b)};
    }
    // The request was marked handled before this point, so neither answer makes the runtime open a
    // window; the result only decides whether a line is logged.
    auto decide = events_.on_new_window;
    if (decide(*to, features)) log::info(kTarget, "new window allowed, but pages open no windows of their own");
  }

  void answer(ICoreWebView2WebResourceRequestedEventArgs* args, int status, std::string_view reason,
              const std::string& headers, const std::string& body) {
    // Stays null for an empty body, which gives a response without content. Otherwise
    // SHCreateMemStream copies the bytes, so the body need not outlive this call.
    Ref<IStream> stream;
    if (!body.empty()) {
      stream = Ref<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
      if (!stream) return log::error(kTarget, "local page not answered: no memory for its body");
    }
    Ref<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = engine_->environment->lpVtbl->CreateWebResourceResponse(
        engine_->environment.get(), stream.get(), status, widen(reason).c_str(), widen(headers).c_str(), response.put());
    if (SUCCEEDED(hr) && response) hr = args->lpVtbl->put_Response(args, response.get());
    if (FAILED(hr) || !response) log::error(kTarget, "local page not answered: {}", hr_text(FAILED(hr) ? hr : E_POINTER));
  }

  void on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->lpVtbl->get_Request(args, request.put())) || !request) return;
    CoString uri, method;
    if (FAILED(request->lpVtbl->get_Uri(request.get(), uri.put()))) return;
    auto u = read_url(uri);
    // Only the local origin is ours; any other request goes on as the page made it.
    if (!u || !on_local_origin(*u)) return;
    // Stands when the method cannot be read or is longer than 16 units.
    std::string verb = "GET";
    if (SUCCEEDED(request->lpVtbl->get_Method(request.get(), method.put())))
      if (auto m = method.utf8(16)) verb = *m;
    if (verb != "GET" && verb != "HEAD") return answer(args, 405, "Method Not Allowed", "Allow: GET, HEAD", {});
    // Stays empty when the window has no assets, so each of its local paths is answered with 404.
    std::optional<AssetAnswer> a;
    if (options_.assets) a = answer_asset(*options_.assets, options_.content_security_policy, u->request_target());
    if (!a) return answer(args, 404, "Not Found", {}, {});
    std::string headers = fmt::format("Content-Type: {}", a->content_type);
    if (a->content_security_policy) headers += fmt::format("\r\nContent-Security-Policy: {}", *a->content_security_policy);
    // HEAD gets the same status and headers as GET, with an empty body.
    answer(args, 200, "OK", headers, verb == "GET" ? a->body : std::string());
  }

  void on_permission(ICoreWebView2PermissionRequestedEventArgs* args) {
    PermissionKind kind{};
    args->lpVtbl->get_PermissionKind(args, &kind);
    CoString uri;
    // Stays in the log line when the asking address cannot be read; the refusal itself does not
    // depend on it.
    std::string from = "?";
    if (SUCCEEDED(args->lpVtbl->get_Uri(args, uri.put())))
      if (auto u = read_url(uri)) from = u->origin().serialize();
    log::info(kTarget, "permission {} refused to {}", permission_text(kind), from);
  }

  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    ProcessFailedKind kind{};
    args->lpVtbl->get_ProcessFailedKind(args, &kind);
    std::string what = kind_text(kind);
    log::warn(kTarget, "webview failure: {}", what);
    if (kind != kBrowserProcessExited && kind != kRenderProcessExited) return;  // the runtime recovers these
    std::weak_ptr<HostState> weak = weak_from_this();
    // Not inside the runtime's own event: the webview is closed from the loop.
    engine_->hooks.post([weak, what] {
      if (auto self = weak.lock()) self->after_failure(what);
    });
  }

  void after_failure(const std::string& what) {
    // One breakdown can post more than one of these tasks. The first clears controller_ through
    // teardown, so another that arrives before the replacement's controller is ignored and does
    // not count as a second failure.
    if (closed_ || !controller_) return;
    // recreated_ is never cleared, so a host gets one replacement in its life, however long the
    // new webview has run.
    if (recreated_) return die(fmt::format("the webview failed again ({}); not recreated", what));
    recreated_ = true;
    // Read before teardown releases the webview. If the address cannot be had, the earlier
    // start_url_ or options_.url is opened.
    if (auto at = current_source()) start_url_ = at->href();
    teardown();
    log::info(kTarget, "recreating the webview after: {}", what);
    begin();
  }

  // Can be repeated, since every step accepts what is already empty. Handlers are removed while
  // webview_ is still held, and the cookie manager leaves the shared list before the controller
  // closes, so new cookie work does not pick a closed webview.
  void teardown() {
    ++generation_;
    scripts_pending_ = 0;
    if (webview_)
      for (const auto& s : subscriptions_) s.remove(webview_.get(), s.token);
    subscriptions_.clear();
    {
      std::lock_guard lock(engine_->m);
      std::erase_if(engine_->managers, [this](const auto& p) { return p.first == this; });
    }
    webview_.reset();
    if (controller_) controller_->lpVtbl->Close(controller_.get());
    controller_.reset();
  }

  std::shared_ptr<EngineState> engine_;
  HWND window_;
  WebviewOptions options_;
  WebviewEvents events_;
  // Set from start() until the creation has succeeded or failed; die() uses it to choose whom to
  // tell.
  WebviewEngine::Created done_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> webview_;
  std::vector<Subscription> subscriptions_;
  // Empty until the owner sets bounds, which means the whole client area of the window.
  std::optional<PixelRect> bounds_;
  bool visible_ = true;
  bool closed_ = false;
  bool recreated_ = false;
  bool counted_ = true;
  int scripts_pending_ = 0;
  int generation_ = 0;
  std::string start_url_;
  std::chrono::steady_clock::time_point window_start_{};
  int in_window_ = 0;
  int dropped_ = 0;
};

class Host final : public WebviewHost {
 public:
  explicit Host(std::shared_ptr<HostState> s) : s_(std::move(s)) {}
  // A task in progress may still hold the state, so the webview is closed here and does not wait
  // for the last reference to go.
  ~Host() override { s_->close(); }
  Result<> navigate(const url::Url& to) override { return s_->navigate(to); }
  Result<> reload() override { return s_->reload(); }
  Result<> set_bounds(PixelRect client) override { return s_->set_bounds(client); }
  Result<> parent_moved() override { return s_->parent_moved(); }
  Result<> set_visible(bool visible) override { return s_->set_visible(visible); }
  Result<> focus() override { return s_->focus(); }
  Result<> post_message(const std::string& json_text) override { return s_->post_message(json_text); }
  Result<> eval(std::string script) override { return s_->eval(script); }
  Result<url::Url> url() const override { return s_->url(); }
  void close() override { s_->close(); }

 private:
  std::shared_ptr<HostState> s_;
};

// The plain pointer goes straight into a unique_ptr in on_script_added, which is its one caller.
WebviewHost* HostState::make_host() { return new Host(shared_from_this()); }

class Engine final : public WebviewEngine {
 public:
  explicit Engine(std::shared_ptr<EngineState> s) : s_(std::move(s)) {
    s_->cookies = std::make_shared<CookieStore>(s_);
  }
  ~Engine() override {
    // Declared outside the locked block so that the hosts taken from the list are destroyed after
    // the lock is released. ~HostState locks the same mutex, and destroying one inside the block
    // would deadlock.
    std::vector<std::shared_ptr<void>> starting;
    {
      std::lock_guard lock(s_->m);
      s_->managers.clear();
      starting.swap(s_->starting);
    }
  }
  void create(void* native_window, WebviewOptions options, WebviewEvents events, Created done) override {
    auto state = std::make_shared<HostState>(s_, static_cast<HWND>(native_window), std::move(options), std::move(events));
    {
      std::lock_guard lock(s_->m);
      // The completions hold the host weakly, so until the caller has its Host this list is what
      // owns it.
      s_->starting.push_back(state);
    }
    // Weak, because the engine's list owns the host and the host stores this callback; a strong
    // reference would close the circle. The key is used only for comparison and is never
    // dereferenced.
    std::weak_ptr<EngineState> engine = s_;
    const void* key = state.get();
    state->start([engine, key, done = std::move(done)](Result<std::unique_ptr<WebviewHost>> r) {
      // The caller's host (or nothing) holds the state from here; the running task holds it now.
      if (auto e = engine.lock()) {
        std::lock_guard lock(e->m);
        std::erase_if(e->starting, [key](const auto& p) { return p.get() == key; });
      }
      done(std::move(r));
    });
  }
  std::shared_ptr<platform::WebviewCookieStore> cookies() override { return s_->cookies; }

 private:
  std::shared_ptr<EngineState> s_;
};

}  // namespace

// hooks.post is called without a test and must be set, whereas now and on_window_thread may be
// left empty.
std::unique_ptr<WebviewEngine> make_engine(Ref<ICoreWebView2Environment> environment, EngineHooks hooks) {
  auto s = std::make_shared<EngineState>();
  s->environment = std::move(environment);
  s->hooks = std::move(hooks);
  return std::make_unique<Engine>(std::move(s));
}

void start_engine(const platform::Registry& registry, const std::filesystem::path& local_data_folder, EngineHooks hooks,
                  EngineDone done) {
  auto install = find_runtime(registry);
  if (!install) {
    log::error(kTarget, "{}", install.error().text);
    auto err = install.error();
    // Posted, so a missing runtime is reported from the loop and not from inside this call.
    hooks.post([done, err] { done(std::unexpected(err)); });
    return;
  }
  log::info(kTarget, "WebView2 runtime {} ({}{})", install->version, install->channel,
            install->per_user ? ", per user" : "");
  // The environment arrives in the callback, possibly after this function has returned, so hooks
  // and done are captured by value.
  create_environment(*install, user_data_folder(local_data_folder),
                     [hooks, done](std::expected<Ref<ICoreWebView2Environment>, LoaderError> env) {
                       if (!env) return done(std::unexpected(env.error()));
                       done(make_engine(std::move(*env), hooks));
                     });
}

}  // namespace vornu::shell::webview2

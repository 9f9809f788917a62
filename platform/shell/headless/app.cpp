// The headless shell: windows as state objects, a task queue as the main thread's loop.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/runtime/thread.hpp"
#include "platform/data_folders.hpp"
#include "platform/environment.hpp"
#include "platform/shell/dispatch.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/headless/asset_http.hpp"
#include "platform/shell/headless/control.hpp"
#include "platform/shell/headless/headless.hpp"
#include "platform/shell/headless/page_channel.hpp"
#include "platform/shell/headless/single_instance.hpp"
#include "platform/shell/updater_facility.hpp"

namespace vornu::shell::headless {

namespace {

constexpr std::string_view kTarget = "vornu::shell";

// The main thread's queue. Posts are accepted until the loop has ended.
class Loop {
 public:
  // Returns false once end() has run, so a caller can report the end instead of waiting for a task
  // that will not run. Before run() a task is queued for later; after stop() it is still accepted,
  // but end() drops it if the loop has not reached it.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(m_);
    if (state_ == 2) return false;
    q_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  // Compares with the id that set_main() stored. build() calls set_main(), so the thread that
  // builds the application has to be the one that runs it.
  bool on_main() const { return main_id_ == std::this_thread::get_id(); }
  void set_main() { main_id_ = std::this_thread::get_id(); }

  // Runs `f` on the main thread and waits for its result.
  template <class F>
  auto call(F f) -> Result<decltype(f())> {
    // When `f` itself returns a Result, the caller gets one Result inside another. That is why the
    // callers below unwrap twice: first for a loop that could not run the task, then for the error
    // of `f`.
    return call_on_main(*this, std::move(f));
  }

  // Runs tasks until stop(); each task's exceptions are caught and reported.
  void run() {
    {
      std::lock_guard lock(m_);
      state_ = 1;
    }
    // Wakes wait_running(), which shares this condition variable with the queue.
    cv_.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
        // Waking with an empty queue means stop() was called. Otherwise one task is taken and run
        // without the lock, so it can post further tasks itself.
        if (q_.empty()) break;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        log::error(kTarget, "a main-thread task failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "a main-thread task failed");
      }
      std::lock_guard lock(m_);
      // A stop takes effect after the current task, not after the queue is empty. With A, B and C
      // queued and A calling stop(), B and C stay behind and end() drops them.
      if (stop_) break;
    }
  }
  void stop() {
    std::lock_guard lock(m_);
    stop_ = true;
    cv_.notify_all();
  }
  void end() {
    // The dropped tasks are destroyed after the lock is released. Their captures may run
    // destructors, and one that posts to this loop would otherwise lock m_ twice on the same
    // thread.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(m_);
      state_ = 2;
      dropped.swap(q_);
    }
    cv_.notify_all();
  }
  bool wait_running(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_);
    // An ended loop also counts, since state 0 alone means that it has not started. A caller that
    // comes late therefore does not wait out the whole time.
    return cv_.wait_for(lock, wait, [&] { return state_ != 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::thread::id main_id_;
  int state_ = 0;  // 0 before the loop, 1 running, 2 ended
  bool stop_ = false;
};

// A signal handler may call only async-signal-safe functions, so it just writes a byte here and
// the "vornu-signals" thread does the real work. The pipe is non-blocking, so a full one cannot
// hang the handler.
int g_signal_pipe[2] = {-1, -1};
// Signal handlers and the pipe belong to the whole process, so one application at a time may own
// them. The exchange in take_signals() decides which one.
std::atomic<bool> g_signals_taken{false};
extern "C" void on_quit_signal(int) {
  // The handler can interrupt code that has just failed and is about to read errno, and write()
  // may overwrite it.
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

class HeadlessApp;

// A window kept as plain fields, with nothing drawn. request() and query() carry a caller's work
// to the main thread, where the fields are changed. destroyed_ is atomic because both also test it
// on the calling thread. The application's table owns the window, so the window refers back to the
// application weakly; a strong pointer would make a cycle.
class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, WindowOptions options) : app_(std::move(app)), opts_(std::move(options)) {
    visible_ = opts_.visible;
    // A window created hidden starts without focus, even when the options ask for it.
    focused_ = opts_.visible && opts_.focused;
    inner_ = opts_.inner_size.value_or(Size{800, 600});
    position_ = opts_.position;
    menu_ = opts_.menu;
  }
  const std::string& label() const override { return opts_.label; }
  App app() const override;

  Result<> navigate(const url::Url& to) override {
    return request([to](HeadlessWindow& w) { w.navigate_now(to); });
  }
  // Goes straight to load(), so on_navigation is not asked, and the same address enters the
  // history once more. A window without a page does nothing.
  Result<> reload() override {
    return request([](HeadlessWindow& w) {
      if (w.url_) w.load(*w.url_);
    });
  }
  Result<> show() override { return request([](HeadlessWindow& w) { w.visible_ = true; }); }
  Result<> hide() override {
    return request([](HeadlessWindow& w) {
      w.visible_ = false;
      w.focused_ = false;
    });
  }
  Result<> unminimize() override { return request([](HeadlessWindow& w) { w.minimized_ = false; }); }
  Result<> set_focus() override {
    return request([](HeadlessWindow& w) {
      // A hidden or minimized window cannot take the focus. The request is then passed over
      // without an error.
      if (w.visible_ && !w.minimized_) w.focused_ = true;
    });
  }
  Result<> set_size(Size s) override { return request([s](HeadlessWindow& w) { w.inner_ = s; }); }
  Result<> set_position(Position p) override { return request([p](HeadlessWindow& w) { w.position_ = p; }); }
  Result<> set_menu(std::shared_ptr<Menu> m) override {
    return request([m](HeadlessWindow& w) { w.menu_ = m; });
  }
  Result<> close() override;
  Result<> destroy() override;

  Result<url::Url> url() const override {
    return query([](const HeadlessWindow& w) -> Result<url::Url> {
      if (!w.url_) return std::unexpected("the window has no page yet");
      return *w.url_;
    });
  }
  Result<bool> is_visible() const override {
    return query([](const HeadlessWindow& w) -> Result<bool> { return w.visible_; });
  }
  Result<bool> is_minimized() const override {
    return query([](const HeadlessWindow& w) -> Result<bool> { return w.minimized_; });
  }
  Result<bool> is_focused() const override {
    return query([](const HeadlessWindow& w) -> Result<bool> { return w.focused_; });
  }
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<Size> inner_size() const override {
    return query([](const HeadlessWindow& w) -> Result<Size> { return w.inner_; });
  }
  Result<double> scale_factor() const override {
    return query([](const HeadlessWindow&) -> Result<double> { return 1.0; });
  }
  Result<Position> outer_position() const override {
    return query([](const HeadlessWindow& w) -> Result<Position> { return w.position_.value_or(Position{}); });
  }
  Result<Size> outer_size() const override {
    return query([](const HeadlessWindow& w) -> Result<Size> { return w.outer(); });
  }
  Result<bool> is_maximized() const override {
    return query([](const HeadlessWindow& w) -> Result<bool> { return w.maximized_; });
  }
  Result<bool> is_fullscreen() const override {
    return query([](const HeadlessWindow& w) -> Result<bool> { return w.fullscreen_; });
  }
  Result<> maximize() override { return request([](HeadlessWindow& w) { w.maximized_ = true; }); }
  Result<> unmaximize() override { return request([](HeadlessWindow& w) { w.maximized_ = false; }); }
  Result<> set_outer_position(Position p) override { return request([p](HeadlessWindow& w) { w.position_ = p; }); }
  Result<> set_inner_size_physical(Size s) override { return request([s](HeadlessWindow& w) { w.inner_ = s; }); }
  Result<> eval(std::string script) override {
    return request([script = std::move(script)](HeadlessWindow& w) {
      w.scripts_.push_back(script);
      // No script engine stands behind eval(): the text is recorded for the state, and just this
      // exact text has an effect. "location.reload();" with a semicolon would be recorded and do
      // nothing more.
      if (script == "location.reload()" && w.url_) w.load(*w.url_);
    });
  }
  // Scale 1 in this shell: the logical inner size is the physical one.
  Size outer() const { return Size{inner_.width + frame_.width, inner_.height + frame_.height}; }

  // Main thread only from here.
  void navigate_now(const url::Url& to) {
    // Without a callback each address is accepted. A refusal leaves url_ and history_ untouched,
    // which is how page_navigate() finds out about it.
    if (opts_.on_navigation && !opts_.on_navigation(to)) return;
    load(to);
  }
  // Takes the address without asking on_navigation; create_now() and the reloads rely on that. The
  // fields are set before the callbacks, so a callback that reads the window sees the new page.
  // Started and Finished follow each other directly, because nothing is fetched here.
  void load(const url::Url& to) {
    url_ = to;
    history_.push_back(to.href());
    page_load(to, PageLoad::Started);
    page_load(to, PageLoad::Finished);
  }
  void page_load(const url::Url& to, PageLoad ev) {
    if (opts_.on_page_load) opts_.on_page_load(*this, to, ev);
  }
  WindowState state() const {
    WindowState s;
    s.label = opts_.label;
    s.url = url_ ? url_->href() : std::string();
    s.title = opts_.title;
    s.visible = visible_;
    s.minimized = minimized_;
    s.focused = focused_;
    s.inner_size = inner_;
    s.min_inner_size = opts_.min_inner_size;
    // Stays empty until a position is given, while outer_position below falls back to a default
    // Position. The pair lets a reader tell "not placed" from "placed at the default".
    s.position = position_;
    s.init_script = opts_.init_script;
    s.has_menu = menu_ != nullptr;
    s.transparent = opts_.transparent;
    s.decorations = opts_.decorations;
    s.always_on_top = opts_.always_on_top;
    s.skip_taskbar = opts_.skip_taskbar;
    s.resizable = opts_.resizable;
    s.minimizable = opts_.minimizable;
    s.maximizable = opts_.maximizable;
    s.shadow = opts_.shadow;
    s.content_protected = opts_.content_protected;
    // What the options asked for. A window created hidden can have this set although it began
    // without focus.
    s.focused_at_creation = opts_.focused;
    s.maximized = maximized_;
    s.fullscreen = fullscreen_;
    s.outer_position = position_.value_or(Position{});
    s.outer_size = outer();
    s.scripts = scripts_;
    s.history = history_;
    return s;
  }

  std::weak_ptr<HeadlessApp> app_;
  WindowOptions opts_;
  std::optional<url::Url> url_;
  // Loaded addresses in order, repeats included. A call that names its page changes url_ in
  // invoke_now() without adding an entry here.
  std::vector<std::string> history_;
  bool visible_ = true, minimized_ = false, focused_ = false, maximized_ = false, fullscreen_ = false;
  Size inner_;
  // What the frame adds to the inner size. Changing it leaves inner_ alone, so the outer size
  // changes with it.
  Size frame_;
  std::vector<std::string> scripts_;
  std::optional<Position> position_;
  std::shared_ptr<Menu> menu_;
  std::atomic<bool> destroyed_{false};

 private:
  Result<> request(std::function<void(HeadlessWindow&)> f);
  template <class F>
  auto query(F f) const -> decltype(f(*this));
};

// Where a channel's messages go when a browser is the page: that document's event stream.
using PageSink = std::function<void(std::uint32_t id, json::Value message)>;

class HeadlessChannel final : public Channel {
 public:
  HeadlessChannel(std::weak_ptr<HeadlessApp> app, std::uint32_t id, PageSink sink)
      : app_(std::move(app)), id_(id), sink_(std::move(sink)) {}
  std::uint32_t id() const override { return id_; }
  Result<> send(json::Value message) override;

 private:
  std::weak_ptr<HeadlessApp> app_;
  std::uint32_t id_;
  PageSink sink_;
  std::atomic<std::uint64_t> index_{0};
};

// The meeting point of a call and its answer. The waiting caller and the HeadlessReply share it by
// shared_ptr, so either may go first: a caller that timed out can leave, and a late answer still
// finds a live object to write to.
struct ReplyState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<InvokeOutcome> outcome;
  std::function<void(const InvokeOutcome&)> on_complete;  // for a browser's call
  void complete(InvokeOutcome o) {
    std::function<void(const InvokeOutcome&)> tell;
    {
      std::lock_guard lock(m);
      // The first outcome wins. It is not written again afterwards, which is why it can be read
      // below once the lock is released.
      if (outcome) return;
      outcome = std::move(o);
      // Moved out under the lock and called after it, so the callback may take its time or come
      // back to this state without blocking on m. Moving it also lets its captures go after the
      // one call.
      tell = std::move(on_complete);
      cv.notify_all();
    }
    if (tell) tell(*outcome);
  }
};

class HeadlessReply final : public Reply {
 public:
  HeadlessReply(std::shared_ptr<ReplyState> s, std::string command) : s_(std::move(s)), command_(std::move(command)) {}
  // A reply destroyed unanswered still gives an answer, so the caller need not sit out its whole
  // wait. invoke_now() uses this for a call no handler took, and a handler that takes a call but
  // loses the reply produces the same text.
  ~HeadlessReply() override {
    if (!done_) reject(not_found_text(command_));
  }
  void resolve(json::Value value) override {
    if (done_) return;
    done_ = true;
    // The first flag is true for a resolve and a reject alike; the second tells them apart.
    s_->complete(InvokeOutcome{true, true, std::move(value), {}});
  }
  void reject(std::string text) override {
    if (done_) return;
    done_ = true;
    s_->complete(InvokeOutcome{true, false, {}, std::move(text)});
  }

 private:
  std::shared_ptr<ReplyState> s_;
  std::string command_;
  bool done_ = false;
};

// Both the application the program sees and the Control that drives it from outside. Windows and
// program callbacks belong to the main thread and are reached through loop_. Records and settings
// used from several threads are under data_m_, the permission table under acl_m_, the tray icons
// under trays_m_. Tasks this class posts for later hold it by weak_ptr: loop_ is its own member,
// so a strong pointer in the queue would keep the application alive through itself.
class HeadlessApp final : public AppHandle, public Control, public std::enable_shared_from_this<HeadlessApp> {
 public:
  HeadlessApp(Builder b, AppContext ctx, Options o)
      : builder_(std::move(b)), ctx_(std::move(ctx)), opts_(std::move(o)), opener_(*this), notices_(*this),
        dialogs_(*this), links_(*this), power_(*this), paths_(*this) {
    // Read from ctx_, since the parameter `ctx` has been moved from by now.
    schemes_ = deep_link_schemes(ctx_.plugins);
    // One monitor at the origin until set_monitors() replaces the list, so position lookups have
    // something to hit from the start.
    monitors_ = {Monitor{"headless", Rect{{0, 0}, {1920, 1080}}, Rect{{0, 0}, {1920, 1040}}, 1.0}};
    cursor_ = Position{100, 100};
    cookies_ = std::make_shared<platform::MemoryWebviewCookies>();
  }
  // Covers an application that goes away before run() has released the signals. After a normal run
  // this call finds nothing left to do.
  ~HeadlessApp() override { release_signals(); }

  // Not part of the constructor, because weak_from_this() gives an empty pointer until a
  // shared_ptr owns the object. build() calls it right after make_shared. updater() dereferences
  // updater_ without a test, so this has to happen before anyone gets the application.
  void init_updater() {
    UpdaterParts parts =
        updater_parts(ctx_, opts_.feed_transport, opts_.download_transport, opts_.runtime, paths_);
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    // Records the update for installed(); this callback starts no installer. It may come from
    // another thread, hence the lock.
    parts.on_install = [weak](const Update& u, const std::filesystem::path& p, const std::string& mode) {
      if (auto a = weak.lock()) {
        std::lock_guard lock(a->data_m_);
        a->installed_.push_back({u.version, p, mode});
      }
    };
    updater_ = make_updater_facility(std::move(parts));
  }

  // ---- AppHandle
  const AppContext& context() const override { return ctx_; }
  const std::vector<std::string>& args() const override { return opts_.args; }

  Result<std::shared_ptr<Window>> create_window(WindowOptions options) override {
    // The lambda can refer to `options` in the caller's frame because call() does not return
    // before the task is done.
    auto r = loop_.call([&]() -> Result<std::shared_ptr<Window>> { return create_now(std::move(options)); });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  std::shared_ptr<Window> window(std::string_view label) const override { return find(label); }
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) override {
    std::lock_guard lock(trays_m_);
    if (trays_.contains(options.id)) return std::unexpected(fmt::format("a tray icon {} exists already", options.id));
    auto icon = std::make_shared<HeadlessTray>(std::move(options));
    // `options` was moved into the icon, so the key has to come from there.
    trays_.emplace(icon->opts.id, icon);
    return icon;
  }
  std::shared_ptr<TrayIcon> tray_icon(std::string_view id) const override {
    std::lock_guard lock(trays_m_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
  }
  std::vector<std::string> window_labels() const override { return windows_.labels(); }
  Result<> run_on_main_thread(std::function<void()> fn) override {
    if (!loop_.post(std::move(fn))) return std::unexpected("the application has ended");
    return {};
  }
  bool on_main_thread() const override { return loop_.on_main(); }
  void exit(int code) override {
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    // Posted even from the main thread, so a callback that asks for the exit returns before
    // ExitRequested is raised. If the loop has ended already there is nothing left to stop, and
    // the refused post is ignored.
    loop_.post([weak, code] {
      if (auto a = weak.lock()) a->exit_request(code, false);
    });
  }
  void restart() override {
    {
      std::lock_guard lock(data_m_);
      // Set at once instead of in the task, so restart_requested() is true even before the loop
      // gets to the exit request.
      restart_ = true;
    }
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    loop_.post([weak] {
      if (auto a = weak.lock()) a->exit_request(0, true);
    });
  }
  Result<> add_capability(const Capability& capability) override {
    std::lock_guard lock(acl_m_);
    return ctx_.acl.add_capability(capability);
  }
  AclDecision acl_decide(std::string_view command, std::string_view label, const url::Url& page) const override {
    // Capabilities may be added while the main thread decides on a call, so both sides take
    // acl_m_. Whether the page is one of the program's own is worked out here and handed to the
    // table.
    std::lock_guard lock(acl_m_);
    return ctx_.acl.decide(command, label, page, on_local_origin(page));
  }
  Opener& opener() override { return opener_; }
  Notifications& notifications() override { return notices_; }
  Dialogs& dialogs() override { return dialogs_; }
  LinkScheme& link_scheme() override { return links_; }
  UpdaterFacility& updater() override { return *updater_; }
  Power& power() override { return power_; }
  const Paths& paths() const override { return paths_; }
  std::shared_ptr<platform::WebviewCookieStore> main_cookies() override { return cookies_; }

  Result<Position> cursor_position() const override {
    std::lock_guard lock(data_m_);
    if (!cursor_) return std::unexpected("the cursor position is not available");
    return *cursor_;
  }
  Result<std::optional<Monitor>> monitor_from_point(Position p) const override {
    std::lock_guard lock(data_m_);
    // The left and top edges belong to a monitor, the right and bottom ones do not. On a monitor
    // at 0 that is 1920 wide, x = 1919 hits and x = 1920 misses, so a neighbour starting at 1920
    // gets that point alone. Where areas overlap the first in the list wins, and a point outside
    // them gives an empty optional, not an error.
    for (const auto& m : monitors_)
      if (p.x >= m.area.position.x && p.y >= m.area.position.y && p.x < m.area.position.x + m.area.size.width &&
          p.y < m.area.position.y + m.area.size.height)
        return std::optional<Monitor>(m);
    return std::optional<Monitor>();
  }
  Result<std::optional<Monitor>> primary_monitor() const override {
    std::lock_guard lock(data_m_);
    if (monitors_.empty()) return std::optional<Monitor>();
    // The first entry of the list counts as the primary one, so the order given to set_monitors()
    // matters.
    return std::optional<Monitor>(monitors_.front());
  }
  Result<std::vector<Monitor>> monitors() const override {
    std::lock_guard lock(data_m_);
    return monitors_;
  }

  // ---- Control
  InvokeOutcome invoke(std::string_view label, std::string_view command, json::Value args,
                       std::optional<std::string> page_url, std::chrono::milliseconds wait) override {
    return invoke_any(label, command, std::move(args), std::nullopt, std::move(page_url), wait);
  }
  InvokeOutcome invoke_bytes(std::string_view label, std::string_view command, std::string bytes,
                             std::optional<std::string> page_url, std::chrono::milliseconds wait) override {
    return invoke_any(label, command, json::Value(), std::move(bytes), std::move(page_url), wait);
  }
  // Starts the call on the main thread and then waits for the answer, which a handler may give
  // later and from another thread. `wait` covers just the second part; the time the handler spends
  // in the main-thread task comes on top. After a timeout the caller gets a default InvokeOutcome.
  // Called on the main thread, the wait holds up the loop, so an answer that needs another task
  // cannot come in time.
  InvokeOutcome invoke_any(std::string_view label, std::string_view command, json::Value args,
                           std::optional<std::string> bytes, std::optional<std::string> page_url,
                           std::chrono::milliseconds wait) {
    auto state = std::make_shared<ReplyState>();
    auto r = loop_.call([&, this] {
      invoke_now(std::string(label), std::string(command), std::move(args), std::move(bytes), page_url, state, {});
    });
    if (!r) return InvokeOutcome{true, false, {}, r.error()};
    std::unique_lock lock(state->m);
    state->cv.wait_for(lock, wait, [&] { return state->outcome.has_value(); });
    return state->outcome.value_or(InvokeOutcome{});
  }
  std::vector<json::Value> channel_messages(std::uint32_t id) override {
    std::lock_guard lock(data_m_);
    auto it = channels_.find(id);
    return it == channels_.end() ? std::vector<json::Value>{} : it->second;
  }
  bool wait_channel_messages(std::uint32_t id, std::size_t count, std::chrono::milliseconds wait) override {
    std::unique_lock lock(data_m_);
    // The index operator makes an empty entry for an id not seen yet, so a wait can begin before
    // the first message. record_channel() wakes it. Messages that go to a browser's event stream
    // are not recorded and do not count.
    return data_cv_.wait_for(lock, wait, [&] { return channels_[id].size() >= count; });
  }
  Result<bool> page_navigate(std::string_view label, std::string_view text) override {
    auto r = loop_.call([&]() -> Result<bool> {
      auto w = find(label);
      if (!w) return std::unexpected(fmt::format("no window labelled {}", label));
      auto u = url::Url::parse(text);
      if (!u) return std::unexpected("not a URL: " + u.error().text);
      // The length of the history shows whether the page was loaded. Comparing addresses would not
      // do, since going to the same address again is also a load.
      auto before = w->history_.size();
      w->navigate_now(*u);
      return w->history_.size() != before;
    });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  Result<bool> page_new_window(std::string_view label, std::string_view text) override {
    auto r = loop_.call([&]() -> Result<bool> {
      auto w = find(label);
      if (!w) return std::unexpected(fmt::format("no window labelled {}", label));
      auto u = url::Url::parse(text);
      if (!u) return std::unexpected("not a URL: " + u.error().text);
      // Without a handler the answer is false. No window is created here in either case; the
      // handler's answer is just passed on.
      if (!w->opts_.on_new_window) return false;
      return w->opts_.on_new_window(*u, NewWindowFeatures{});
    });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  Result<> fire_page_load(std::string_view label, std::string_view text, PageLoad ev) override {
    auto r = loop_.call([&]() -> Result<> {
      auto w = find(label);
      if (!w) return std::unexpected(fmt::format("no window labelled {}", label));
      auto u = url::Url::parse(text);
      if (!u) return std::unexpected("not a URL: " + u.error().text);
      // Raises the callback alone. Unlike load(), it leaves url_ and the history as they are, so a
      // test can send Started or Finished for an address of its choice.
      w->page_load(*u, ev);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  Result<bool> fire_window_event(std::string_view label, WindowEvent::Kind kind, bool focused) override {
    auto r = loop_.call([&]() -> Result<bool> {
      auto w = find(label);
      if (!w) return std::unexpected(fmt::format("no window labelled {}", label));
      // Takes the same path as a real close: unless the handler prevents it, the window is
      // destroyed. The result says whether it was prevented; other kinds of event give false.
      if (kind == WindowEvent::Kind::CloseRequested) return close_now(w);
      // Set before the event goes out, so a handler that reads the window finds the new focus.
      if (kind == WindowEvent::Kind::Focused) w->focused_ = focused;
      window_event(*w, WindowEvent(kind, focused));
      return false;
    });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  Result<> set_window_frame(std::string_view label, Size frame) override {
    return on_window(label, [frame](HeadlessWindow& w) { w.frame_ = frame; });
  }
  Result<> move_window(std::string_view label, Position outer, Size outer_size) override {
    return on_window(label, [outer, outer_size](HeadlessWindow& w) {
      w.position_ = outer;
      // The outer size is given but the inner one is kept. With a frame of 16 by 39, an outer size
      // of 816 by 639 is stored as 800 by 600. An outer size smaller than the frame gives zero,
      // not a negative size.
      w.inner_ = Size{std::max(0.0, outer_size.width - w.frame_.width), std::max(0.0, outer_size.height - w.frame_.height)};
    });
  }
  Result<> set_fullscreen(std::string_view label, bool on) override {
    return on_window(label, [on](HeadlessWindow& w) { w.fullscreen_ = on; });
  }
  Result<> on_window(std::string_view label, std::function<void(HeadlessWindow&)> f) {
    auto r = loop_.call([&]() -> Result<> {
      // The label is looked up inside the main-thread task, where windows are created and removed,
      // so the window cannot leave the table between the lookup and `f`.
      auto w = find(label);
      if (!w) return std::unexpected(fmt::format("no window labelled {}", label));
      f(*w);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  Result<> minimize(std::string_view label) override {
    auto r = loop_.call([&]() -> Result<> {
      auto w = find(label);
      if (!w) return std::unexpected(fmt::format("no window labelled {}", label));
      w->minimized_ = true;
      // A minimized window loses the focus, and unminimize() does not give it back; that takes a
      // set_focus().
      w->focused_ = false;
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return *r;
  }
  void open_link(std::string_view text) override {
    auto u = url::Url::parse(text);
    // Text that is no URL, or has a scheme the program did not declare, is dropped without a word
    // to the caller.
    if (!u || std::find(schemes_.begin(), schemes_.end(), u->scheme()) == schemes_.end()) return;
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    // Delivery is posted so that the listeners run on the main thread. build() depends on the
    // delay as well: a link opened there waits in the queue until setup has registered its
    // listeners.
    loop_.post([weak, url = *u] {
      if (auto a = weak.lock()) a->deliver_links({url});
    });
  }
  void second_start(std::vector<std::string> args, std::filesystem::path cwd) override {
    // The receipt is null because no other process is waiting to hear that its arguments were
    // taken.
    receive_hand_over(HandOver{std::move(args), std::move(cwd)}, nullptr);
  }
  void quit_command() override {
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    loop_.post([weak] {
      auto a = weak.lock();
      if (!a) return;
      // A handler for the quit command replaces the default exit. The loop then goes on until
      // something asks for the exit. Quit signals come through here too.
      if (a->builder_.on_quit_command) a->builder_.on_quit_command(a);
      else a->exit_request(0, false);
    });
  }
  void fire_power(PowerEvent ev) override {
    std::function<void(PowerEvent)> cb;
    {
      std::lock_guard lock(data_m_);
      // Copied out so that the callback runs without data_m_, which it would need for many calls
      // back into the application.
      cb = power_cb_;
    }
    if (!cb) return;
    // The event arrives on a thread of its own, not on the main one, and the join means it has
    // been handled on return. Fired from the main thread, a callback that waits for a main-thread
    // task would block both.
    auto t = rt::spawn_thread("vornu-power", [cb, ev] { cb(ev); });
    t.join();
  }
  void script_dialog(bool answer) override {
    std::lock_guard lock(data_m_);
    scripted_.push_back(answer);
  }
  std::vector<ShownDialog> shown_dialogs() override {
    std::lock_guard lock(data_m_);
    return shown_;
  }
  std::vector<Notice> notices() override {
    std::lock_guard lock(data_m_);
    return notices_list_;
  }
  Result<> click_notice(std::size_t index) override {
    std::function<void()> handler;
    {
      std::lock_guard lock(data_m_);
      // The index is the notice's place in notices(), because both lists grow together. The
      // handler is copied out and run without the lock, so it can show a further notice.
      if (index >= notice_handlers_.size()) return std::unexpected(std::string("no such notice"));
      handler = notice_handlers_[index];
    }
    if (!handler) return std::unexpected(std::string("the notice is not clickable"));
    auto t = rt::spawn_thread("vornu-toast", [handler] { handler(); });
    t.join();
    return {};
  }
  std::vector<std::string> opened() override {
    std::lock_guard lock(data_m_);
    return opened_;
  }
  std::vector<std::string> registered_schemes() override {
    std::lock_guard lock(data_m_);
    return registered_;
  }
  std::vector<InstalledUpdate> installed() override {
    std::lock_guard lock(data_m_);
    return installed_;
  }
  bool restart_requested() override {
    std::lock_guard lock(data_m_);
    return restart_;
  }
  bool power_watched() override {
    std::lock_guard lock(data_m_);
    return static_cast<bool>(power_cb_);
  }
  // The text given stays in force for later calls until nullopt clears it; it is not used up by
  // one failure.
  void fail_opener(std::optional<std::string> e) override { set_fault(opener_fault_, std::move(e)); }
  void fail_notifications(std::optional<std::string> e) override { set_fault(notice_fault_, std::move(e)); }
  void fail_link_registration(std::optional<std::string> e) override { set_fault(link_fault_, std::move(e)); }
  void fail_window_creation(std::optional<std::string> e) override { set_fault(window_fault_, std::move(e)); }
  std::optional<TrayState> tray_state(std::string_view id) override {
    // find_tray() has released trays_m_ before the icon's own mutex is taken, so the two are not
    // held together.
    auto t = find_tray(id);
    if (!t) return std::nullopt;
    std::lock_guard lock(t->m);
    TrayState s{t->opts.id, t->opts.tooltip, t->opts.icon, t->opts.menu_on_left_click, {}};
    if (t->opts.menu) s.menu = menu_state(*t->opts.menu);
    return s;
  }
  std::optional<std::vector<MenuEntryState>> window_menu(std::string_view label) override {
    auto r = loop_.call([&]() -> std::shared_ptr<Menu> {
      auto w = find(label);
      return w ? w->menu_ : nullptr;
    });
    // A missing window, a window without a menu and an ended loop all give the same empty answer.
    if (!r || !*r) return std::nullopt;
    return menu_state(**r);
  }
  Result<> click_tray_item(std::string_view tray_id, std::string_view item_id) override {
    auto t = find_tray(tray_id);
    if (!t) return std::unexpected(fmt::format("no tray icon {}", tray_id));
    std::shared_ptr<Menu> menu;
    {
      // The lock is let go before click(). The menu handler runs on the main thread while this
      // thread waits for it, and a handler calling set_menu() on this icon would otherwise block
      // on m for good.
      std::lock_guard lock(t->m);
      menu = t->opts.menu;
    }
    return click(menu, item_id);
  }
  Result<> click_window_menu_item(std::string_view label, std::string_view item_id) override {
    auto r = loop_.call([&]() -> std::shared_ptr<Menu> {
      auto w = find(label);
      return w ? w->menu_ : nullptr;
    });
    if (!r) return std::unexpected(r.error());
    return click(*r, item_id);
  }
  Result<> fire_tray_event(std::string_view tray_id, TrayIconEvent event) override {
    auto t = find_tray(tray_id);
    if (!t) return std::unexpected(fmt::format("no tray icon {}", tray_id));
    auto r = loop_.call([t, event] {
      if (t->opts.on_icon_event) t->opts.on_icon_event(event);
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::optional<WindowState> window_state(std::string_view label) override {
    auto r = loop_.call([&]() -> std::optional<WindowState> {
      auto w = find(label);
      if (!w) return std::nullopt;
      return w->state();
    });
    if (!r) return std::nullopt;
    return *r;
  }
  // The cast selects the const overload from AppHandle. Without it the call would choose this
  // function again and recurse without end.
  std::vector<std::string> window_labels() override { return static_cast<const HeadlessApp*>(this)->window_labels(); }
  void set_monitors(std::vector<Monitor> m) override {
    std::lock_guard lock(data_m_);
    monitors_ = std::move(m);
  }
  void set_cursor(std::optional<Position> c) override {
    std::lock_guard lock(data_m_);
    cursor_ = c;
  }
  platform::MemoryWebviewCookies& cookies() override { return *cookies_; }
  Result<std::uint16_t> serve_assets_http(std::uint16_t port) override {
    if (!ctx_.assets) return std::unexpected("the application has no asset table");
    std::lock_guard lock(data_m_);
    // A server already running is kept, and its port is returned whatever port was asked for.
    if (http_) return http_->port();
    auto s = AssetHttpServer::start(*ctx_.assets, ctx_.content_security_policy, port);
    if (!s) return std::unexpected(s.error());
    http_ = std::move(*s);
    return http_->port();
  }
  bool wait_running(std::chrono::milliseconds wait) override { return loop_.wait_running(wait); }

  Result<PageChannelInfo> serve_page_channel(std::uint16_t port) override {
    std::lock_guard lock(data_m_);
    // Started once. Later calls get the same port and token, even when they name another port.
    if (!page_channel_) {
      std::weak_ptr<HeadlessApp> weak = weak_from_this();
      PageChannelServer::Hooks hooks;
      // The hooks hold the application weakly, since the server they go into is its own member.
      hooks.invoke = [weak](PageCall call, std::function<void(PageAnswer)> done) {
        auto a = weak.lock();
        // `done` is called here too, so a page whose call comes after the end gets a rejection
        // instead of silence.
        if (!a) return done(PageAnswer{false, {}, "the application has ended"});
        a->invoke_from_page(std::move(call), std::move(done));
      };
      hooks.window = [weak](std::string_view label) -> std::optional<json::Value> {
        auto a = weak.lock();
        if (!a) return std::nullopt;
        // window_state() goes to the main thread and waits there, so the values below are one
        // consistent snapshot.
        auto st = a->window_state(label);
        if (!st) return std::nullopt;
        json::Object o;
        o.push_back({"label", json::Value(st->label)});
        o.push_back({"url", json::Value(st->url)});
        o.push_back({"visible", json::Value(st->visible)});
        o.push_back({"initScript", st->init_script ? json::Value(st->init_script->text) : json::Value()});
        // Every address it loaded: a test watching `url` can miss a load that a command of the
        // page left behind overwrote meanwhile.
        json::Array history;
        for (const auto& h : st->history) history.push_back(json::Value(h));
        o.push_back({"history", json::Value(std::move(history))});
        return json::Value(std::move(o));
      };
      auto s = PageChannelServer::start(std::move(hooks), port);
      if (!s) return std::unexpected(s.error());
      page_channel_ = std::move(*s);
    }
    return PageChannelInfo{page_channel_->port(), page_channel_->control_token()};
  }

  Result<> serve_for_browser(const std::filesystem::path& file) {
    // Port 0 is passed to both servers, and the file gets the ports they report.
    auto assets = serve_assets_http(0);
    if (!assets) return std::unexpected(assets.error());
    auto channel = serve_page_channel(0);
    if (!channel) return std::unexpected(channel.error());
    json::Object o;
    o.push_back({"assets", json::Value(*assets)});
    o.push_back({"channel", json::Value(channel->port)});
    o.push_back({"control", json::Value(channel->control_token)});
    std::string text = json::write(json::Value(std::move(o)), json::Layout::Compact) + "\n";
    // The text is written beside the target and then renamed over it. A browser driver that waits
    // for `file` to appear therefore finds the whole text or no file.
    std::filesystem::path part = file;
    part += ".part";
    // The text holds the control token, so the file is created readable by its owner alone.
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_TRUNC clears what an
    // interrupted start left.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", part.string(), std::strerror(errno)));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() comes first in the expression so that it runs even after a failed write. It can also
    // report a write error that surfaced late, and then the file is not renamed into place.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(part.c_str(), file.c_str()) != 0)
      return std::unexpected(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
    return {};
  }

  // A browser's call, on the path the test surface's takes: the window moves to its top
  // document's address (the page channel admits no other document's call) and the ACL decides
  // on it.
  void invoke_from_page(PageCall call, std::function<void(PageAnswer)> done) {
    auto state = std::make_shared<ReplyState>();
    // No thread waits on this state; complete() calls `done` directly, on whichever thread gives
    // the answer.
    state->on_complete = [done](const InvokeOutcome& o) { done(PageAnswer{o.resolved, o.value, o.rejection}); };
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    // The stream of the calling document is fixed here, so later messages of the channel keep
    // going to that document. The application and its server are looked up anew for each message,
    // because a channel can outlive both.
    PageSink sink = [weak, stream = call.stream](std::uint32_t id, json::Value message) {
      auto a = weak.lock();
      if (!a) return;
      std::lock_guard lock(a->data_m_);
      if (a->page_channel_) a->page_channel_->send(stream, id, std::move(message));
    };
    bool posted = loop_.post([weak, call = std::move(call), state, sink]() mutable {
      if (auto a = weak.lock())
        a->invoke_now(call.label, call.command, std::move(call.args), std::nullopt, call.page.href(), state, sink);
    });
    // A refused task is destroyed without having run, so the page has to be answered from here.
    if (!posted) state->complete(InvokeOutcome{true, false, {}, "the application has ended"});
  }

  // ---- The loop
  int run(const RunEventHandler& on_run_event) {
    on_run_ = on_run_event;
    take_signals();
    // Raised directly on this thread before the loop turns. Tasks queued during build(), such as
    // the start's own link, run after it.
    run_event(RunEvent(RunEvent::Kind::Ready));
    loop_.run();
    // The loop takes no hand-over any more: a second start from here on waits for the lock.
    if (single_) single_->stop_listening();
    // Raised while the queue still accepts posts, but no task runs any more. end() then drops what
    // is left and makes later posts fail.
    run_event(RunEvent(RunEvent::Kind::Exit));
    loop_.end();
    release_signals();
    // Windows still open are marked as gone without a Destroyed event, so a call on a pointer kept
    // elsewhere fails at once.
    for (auto& w : windows_.take_all()) w->destroyed_ = true;
    std::unique_ptr<AssetHttpServer> http;
    {
      std::lock_guard lock(data_m_);
      // Taken out under the lock but destroyed after it. Should the shutdown wait for work in
      // progress, that work can still get data_m_.
      http = std::move(http_);
    }
    http.reset();
    // Given up after the asset server has stopped, so a following start does not overlap with it.
    single_.reset();
    return exit_code_;
  }

  // A command line of exactly one argument of our scheme opens that link.
  std::optional<url::Url> link_argument(const std::vector<std::string>& args) const {
    return shell::link_argument(args, schemes_);
  }

  // The second start is told once the main thread runs the hand-over; dropped unrun (the loop
  // ended first), it is told nothing and tries again.
  void receive_hand_over(HandOver h, std::shared_ptr<HandOverReceipt> receipt) {
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    loop_.post([weak, h = std::move(h), receipt = std::move(receipt)] {
      auto a = weak.lock();
      if (!a) return;
      // Told before the callbacks, so a slow on_second_instance does not keep the other process
      // waiting.
      if (receipt) receipt->taken();
      // A lone link goes to the link listeners, and on_second_instance still gets the same
      // arguments afterwards.
      if (auto u = a->link_argument(h.args)) a->deliver_links({*u});
      if (a->builder_.on_second_instance) a->builder_.on_second_instance(a, h.args, h.cwd);
    });
  }

  void record_channel(std::uint32_t id, json::Value message) {
    std::lock_guard lock(data_m_);
    channels_[id].push_back(std::move(message));
    data_cv_.notify_all();
  }

  Result<> close_window(const std::string& label) {
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    // The task carries the label and looks the window up when it runs; a window removed by then is
    // passed over.
    auto fn = [weak, label] {
      auto a = weak.lock();
      if (!a) return;
      if (auto w = a->find(label)) a->close_now(w);
    };
    // On the main thread the close happens before this returns, with its events raised inside the
    // call. From another thread success means just that the task was queued.
    if (loop_.on_main()) fn();
    else if (!loop_.post(fn)) return std::unexpected("the application has ended");
    return {};
  }
  Result<> destroy_window(const std::string& label) {
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    auto fn = [weak, label] {
      auto a = weak.lock();
      if (!a) return;
      // Skips the CloseRequested step of close_window(), so a handler cannot prevent it.
      if (auto w = a->find(label)) a->destroy_now(w);
    };
    if (loop_.on_main()) fn();
    else if (!loop_.post(fn)) return std::unexpected("the application has ended");
    return {};
  }

  const std::filesystem::path& opts_runtime_dir() const { return opts_.runtime_dir; }
  const std::filesystem::path& opts_page_channel_file() const { return opts_.page_channel_file; }
  std::filesystem::path opts_cwd() const {
    if (!opts_.cwd.empty()) return opts_.cwd;
    // With an error code the call does not throw; on failure the path is empty and is passed on
    // that way.
    std::error_code ec;
    return std::filesystem::current_path(ec);
  }

  Loop loop_;
  Builder builder_;
  std::unique_ptr<SingleInstance> single_;

 private:
  friend class HeadlessWindow;

  // A tray icon as data. Its setters can come from different threads, so m guards the icon,
  // tooltip and menu that they replace.
  struct HeadlessTray final : TrayIcon {
    explicit HeadlessTray(TrayIconOptions o) : opts(std::move(o)) {}
    const std::string& id() const override { return opts.id; }
    Result<> set_icon(Icon icon) override {
      std::lock_guard lock(m);
      opts.icon = std::move(icon);
      return {};
    }
    Result<> set_tooltip(std::string tooltip) override {
      std::lock_guard lock(m);
      opts.tooltip = std::move(tooltip);
      return {};
    }
    Result<> set_menu(std::shared_ptr<Menu> menu) override {
      std::lock_guard lock(m);
      opts.menu = std::move(menu);
      return {};
    }
    std::mutex m;
    TrayIconOptions opts;
  };

  std::shared_ptr<HeadlessTray> find_tray(std::string_view id) const {
    std::lock_guard lock(trays_m_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
  }

  static std::vector<MenuEntryState> menu_state(const Menu& menu) {
    std::vector<MenuEntryState> out;
    for (const auto& e : menu.entries()) {
      MenuEntryState s{e->kind(), e->id(), e->text(), e->enabled(), e->checked(), e->accelerator(), {}};
      // Submenus are copied by recursion into the entry they hang from; one without items keeps an
      // empty list.
      if (e->kind() == MenuItem::Kind::Submenu && e->items()) s.items = menu_state(*e->items());
      out.push_back(std::move(s));
    }
    return out;
  }

  // Only what is shown and enabled can be clicked, as on a screen.
  static std::shared_ptr<MenuItem> clickable(const Menu& menu, std::string_view id) {
    for (const auto& e : menu.entries()) {
      // Skipping a disabled submenu skips what is inside it, even entries that are enabled
      // themselves. The search goes depth first, so of two entries with the same id the one met
      // first in menu order is taken. Separators and the submenu entry itself do not match.
      if (!e->enabled()) continue;
      if (e->kind() == MenuItem::Kind::Submenu) {
        if (e->items())
          if (auto found = clickable(*e->items(), id)) return found;
      } else if (e->kind() != MenuItem::Kind::Separator && e->id() == id) {
        return e;
      }
    }
    return nullptr;
  }

  Result<> click(const std::shared_ptr<Menu>& menu, std::string_view item_id) {
    if (!menu) return std::unexpected(std::string("no menu"));
    auto item = clickable(*menu, item_id);
    if (!item) return std::unexpected(fmt::format("no enabled item {} in the menu", item_id));
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    auto r = loop_.call([weak, item] {
      auto a = weak.lock();
      if (!a) return;
      // The mark flips before the event, so the handler reads the new state: clicking an unchecked
      // item reports it as checked.
      if (item->kind() == MenuItem::Kind::Check) item->set_checked(!item->checked());
      if (a->builder_.on_menu_event) a->builder_.on_menu_event(a, item->id());
    });
    if (!r) return std::unexpected(r.error());
    return {};
  }

  mutable std::mutex trays_m_;
  std::map<std::string, std::shared_ptr<HeadlessTray>, std::less<>> trays_;

  struct HeadlessOpener final : Opener {
    explicit HeadlessOpener(HeadlessApp& a) : a(a) {}
    // Nothing is opened. Links and paths go into one list in the order of the calls, and a set
    // fault returns before anything is recorded.
    Result<> record(std::string what) {
      std::lock_guard lock(a.data_m_);
      if (a.opener_fault_) return std::unexpected(*a.opener_fault_);
      a.opened_.push_back(std::move(what));
      return {};
    }
    Result<> open_url(std::string_view url) override {
      if (url.empty()) return std::unexpected("nothing to open");
      return record(std::string(url));
    }
    Result<> open_path(const std::filesystem::path& p) override { return record(p.string()); }
    Result<> reveal_path(const std::filesystem::path& p) override { return record(p.string()); }
    HeadlessApp& a;
  };
  struct HeadlessNotifications final : Notifications {
    explicit HeadlessNotifications(HeadlessApp& a) : a(a) {}
    Result<> show(std::string_view title, std::string_view body) override {
      std::lock_guard lock(a.data_m_);
      if (a.notice_fault_) return std::unexpected(*a.notice_fault_);
      a.notices_list_.push_back({std::string(title), std::string(body)});
      // An empty handler keeps this list in step with notices_list_. click_notice() finds it and
      // says that the notice is not clickable.
      a.notice_handlers_.emplace_back();
      return {};
    }
    Result<> show_toast(const Toast& t) override {
      std::lock_guard lock(a.data_m_);
      if (a.notice_fault_) return std::unexpected(*a.notice_fault_);
      a.notices_list_.push_back({t.title, t.body, t.launch, static_cast<bool>(t.activated)});
      a.notice_handlers_.push_back(t.activated);
      return {};
    }
    HeadlessApp& a;
  };
  struct HeadlessDialogs final : Dialogs {
    explicit HeadlessDialogs(HeadlessApp& a) : a(a) {}
    bool ask(const MessageDialog& d) override {
      std::lock_guard lock(a.data_m_);
      bool answer = a.opts_.dialog_default;
      // Scripted answers are used first in, first out, one for each dialog; once they run out the
      // default applies. A dialog without a cancel label can only be confirmed, yet it uses up an
      // answer too. With false and true scripted, such a dialog gives true and leaves the true for
      // the next one.
      if (!a.scripted_.empty()) {
        answer = a.scripted_.front();
        a.scripted_.pop_front();
      }
      if (d.cancel_label.empty()) answer = true;
      a.shown_.push_back({d, answer});
      return answer;
    }
    HeadlessApp& a;
  };
  struct HeadlessLinks final : LinkScheme {
    explicit HeadlessLinks(HeadlessApp& a) : a(a) {}
    Result<> register_all() override {
      std::lock_guard lock(a.data_m_);
      if (a.link_fault_) return std::unexpected(*a.link_fault_);
      a.registered_ = a.schemes_;
      return {};
    }
    void on_open_url(std::function<void(const std::vector<url::Url>&)> l) override {
      a.opened_links_.listen(std::move(l));
    }
    std::optional<std::vector<url::Url>> current() const override { return a.opened_links_.current(); }
    HeadlessApp& a;
  };
  struct HeadlessPower final : Power {
    explicit HeadlessPower(HeadlessApp& a) : a(a) {}
    std::expected<void, std::uint32_t> watch(std::function<void(PowerEvent)> cb) override {
      std::lock_guard lock(a.data_m_);
      // The first callback stays in place. A later watch() also succeeds, but its callback is not
      // kept.
      if (!a.power_cb_) a.power_cb_ = std::move(cb);
      return {};
    }
    HeadlessApp& a;
  };
  struct HeadlessPaths final : Paths {
    explicit HeadlessPaths(HeadlessApp& a) : a(a) {}
    Result<std::filesystem::path> app_local_data_dir() const override {
      // A base folder from the options gets the identifier appended, which keeps applications
      // under one base apart. Without a base the folder from the environment is returned as it is.
      if (!a.opts_.local_data_base.empty()) return a.opts_.local_data_base / a.ctx_.identifier;
      auto f = platform::data_folders(platform::system_environment());
      if (!f) return std::unexpected(f.error());
      return f->local;
    }
    Result<std::filesystem::path> app_data_dir() const override {
      if (!a.opts_.roaming_data_base.empty()) return a.opts_.roaming_data_base / a.ctx_.identifier;
      auto f = platform::data_folders(platform::system_environment());
      if (!f) return std::unexpected(f.error());
      return f->roaming;
    }
    Result<std::filesystem::path> resource_dir() const override {
      if (!a.opts_.resource_dir.empty()) return a.opts_.resource_dir;
      std::error_code ec;
      // Linux keeps this link to the running program, so the result does not depend on the working
      // directory or on how the program was called.
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::unexpected("cannot find the program's folder: " + ec.message());
      return exe.parent_path();
    }
    HeadlessApp& a;
  };

  void set_fault(std::optional<std::string>& slot, std::optional<std::string> e) {
    std::lock_guard lock(data_m_);
    slot = std::move(e);
  }

  std::shared_ptr<HeadlessWindow> find(std::string_view label) const { return windows_.find(label); }

  // Runs on the main thread. The checks all come before the window enters the table, so a failed
  // creation leaves nothing behind, and no other creation can slip in between the label check and
  // put().
  Result<std::shared_ptr<Window>> create_now(WindowOptions o) {
    {
      std::lock_guard lock(data_m_);
      if (window_fault_) return std::unexpected(*window_fault_);
    }
    if (o.label.empty()) return std::unexpected("a window needs a label");
    if (find(o.label)) return std::unexpected(fmt::format("a window with label `{}` already exists", o.label));
    auto first = window_address(o.url);
    if (!first) return std::unexpected(first.error());
    auto w = std::make_shared<HeadlessWindow>(weak_from_this(), std::move(o));
    // Entered before load(), because the page-load callbacks it raises may look the window up by
    // its label.
    windows_.put(w);
    w->load(*first);
    return std::shared_ptr<Window>(w);
  }

  bool close_now(const std::shared_ptr<HeadlessWindow>& w) {
    bool prevented = false;
    // The handler answers by setting the flag through the pointer while the event is raised. The
    // result is that flag, so true means the window is still there.
    window_event(*w, WindowEvent(WindowEvent::Kind::CloseRequested, false, &prevented));
    if (!prevented) destroy_now(w);
    return prevented;
  }

  void destroy_now(const std::shared_ptr<HeadlessWindow>& w) {
    const auto last = windows_.remove(w);
    // An empty result means the window had been taken out already, so closing it twice raises one
    // Destroyed event. Otherwise the value tells whether it was the last window.
    if (!last) return;
    // Set before the event, so a handler that calls the window gets the "is gone" error instead of
    // reaching into a closed one.
    w->destroyed_ = true;
    window_event(*w, WindowEvent(WindowEvent::Kind::Destroyed));
    // Closing the last window asks for an exit without a code. A handler may prevent it, and the
    // application then goes on with no windows.
    if (*last) exit_request(std::nullopt, false);
  }

  void window_event(Window& w, const WindowEvent& ev) {
    if (builder_.on_window_event) builder_.on_window_event(w, ev);
  }

  void run_event(const RunEvent& ev) {
    if (on_run_) on_run_(shared_from_this(), ev);
  }

  void exit_request(std::optional<int> code, bool restart) {
    bool prevented = false;
    run_event(RunEvent(RunEvent::Kind::ExitRequested, code, restart, &prevented));
    // A handler can prevent an exit but not a restart. A request without a code ends the program
    // with 0, and if several get through before the loop stops, the last one sets the code.
    if (prevented && !restart) return;
    exit_code_ = code.value_or(0);
    loop_.stop();
  }

  void deliver_links(const std::vector<url::Url>& urls) { opened_links_.deliver(urls); }

  void invoke_now(std::string label, std::string command, json::Value args, std::optional<std::string> bytes,
                  const std::optional<std::string>& page_url, const std::shared_ptr<ReplyState>& state,
                  PageSink sink) {
    // Calls from Control and from a browser both come through here on the main thread: window,
    // page address, permission, handler. Until the reply object exists, each early return has to
    // complete the state itself, or the caller would wait for nothing.
    auto w = find(label);
    if (!w) return state->complete(InvokeOutcome{true, false, {}, fmt::format("no window labelled {}", label)});
    if (page_url) {
      auto u = url::Url::parse(*page_url);
      if (!u) return state->complete(InvokeOutcome{true, false, {}, "not a URL: " + *page_url});
      // Changes the address alone, with no page-load events and no history entry. It has to come
      // before the permission check, which decides on this address, and the window keeps it after
      // the call.
      w->url_ = *u;
    }
    // A window without an address is refused with the same text as a command that is not allowed.
    if (!w->url_ || acl_decide(command, label, *w->url_) != AclDecision::Allowed)
      return state->complete(InvokeOutcome{true, false, {}, not_allowed_text(command)});
    Invoke inv;
    inv.command = command;
    if (bytes) inv.bytes = std::move(bytes);
    else inv.args = args;
    inv.window = w;
    inv.reply = std::make_unique<HeadlessReply>(state, command);
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    // Keeps its own copies of the command and arguments, since a handler may ask for a channel
    // long after this function has returned. A bad or missing key comes back as an error for the
    // handler to pass on.
    inv.channel = [weak, command, args, sink](std::string_view key) -> Result<std::shared_ptr<Channel>> {
      auto id = channel_argument(args, key, command);
      if (!id) return std::unexpected(id.error());
      return std::shared_ptr<Channel>(std::make_shared<HeadlessChannel>(weak, *id, sink));
    };
    bool taken = builder_.invoke_handler && builder_.invoke_handler(inv);
    // Dropping the reply is the answer here: its destructor rejects the call as not found. A
    // handler that takes the call can move the reply out and answer later; if it leaves it in
    // place, the reply goes with `inv` at the end of this function.
    if (!taken) inv.reply.reset();
  }

  void take_signals() {
    // The option is tested first, so an application that leaves signals alone does not claim the
    // flag for the process.
    if (!opts_.handle_signals || g_signals_taken.exchange(true)) return;
    signals_taken_ = true;
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(signal_stop_, O_CLOEXEC) != 0) {
      log::warn(kTarget, "cannot watch for quit signals: {}", std::strerror(errno));
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    // Lets many system calls interrupted elsewhere in the process resume instead of failing with
    // EINTR. poll() is not among them, which is why the thread below tests for it.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    std::weak_ptr<HeadlessApp> weak = weak_from_this();
    int stop_fd = signal_stop_[0];
    // Waits on two pipes at once: a byte from the handler leads to the quit command, a byte on the
    // stop pipe ends the thread. It has its own copy of the stop descriptor and a weak pointer, so
    // it neither keeps the application alive nor needs it to be there.
    signal_thread_ = rt::spawn_thread("vornu-signals", [weak, stop_fd] {
      for (;;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Tested before the signal pipe, so a stop wins when both are ready.
        if (fds[1].revents) return;
        char buf[16];
        // Empties the pipe, so several signals in quick succession lead to one quit command. The
        // read end is non-blocking, which is what ends this loop.
        while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
        }
        if (auto a = weak.lock()) {
          log::info(kTarget, "quit signal received");
          a->quit_command();
        }
      }
    });
  }
  void release_signals() {
    if (!signals_taken_) return;
    // The order below matters. The old handlers come back first, so new signals no longer lead to
    // the pipe. The thread is then told to stop and joined before the descriptors are closed;
    // closed earlier, their numbers could be reused while it still polls them. The process-wide
    // flag is freed last, when the next application can set up a fresh pipe.
    signals_taken_ = false;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    if (signal_stop_[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(signal_stop_[1], &c, 1);
    }
    if (signal_thread_.joinable()) {
      // The signal thread holds the application for a moment while it passes on a quit. If that
      // was the last reference, the destructor runs on this very thread, and a thread cannot join
      // itself.
      if (signal_thread_.get_id() == std::this_thread::get_id()) signal_thread_.detach();
      else signal_thread_.join();
    }
    for (int* fd : {&g_signal_pipe[0], &g_signal_pipe[1], &signal_stop_[0], &signal_stop_[1]})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    g_signals_taken = false;
  }

  AppContext ctx_;
  Options opts_;
  std::vector<std::string> schemes_;
  HeadlessOpener opener_;
  HeadlessNotifications notices_;
  HeadlessDialogs dialogs_;
  HeadlessLinks links_;
  HeadlessPower power_;
  HeadlessPaths paths_;
  std::unique_ptr<UpdaterFacility> updater_;
  std::shared_ptr<platform::MemoryWebviewCookies> cookies_;
  RunEventHandler on_run_;
  int exit_code_ = 0;

  WindowTable<HeadlessWindow> windows_;
  mutable std::mutex acl_m_;
  ManagedStates states_;

  // Handlers stored under it are copied out before they are called, so they can call back into the
  // application.
  mutable std::mutex data_m_;
  std::condition_variable data_cv_;
  std::vector<Notice> notices_list_;
  std::vector<std::function<void()>> notice_handlers_;  // beside notices_list_
  std::vector<std::string> opened_;
  std::vector<ShownDialog> shown_;
  std::deque<bool> scripted_;
  std::vector<std::string> registered_;
  std::vector<InstalledUpdate> installed_;
  // Has a mutex of its own and does not need data_m_.
  OpenedLinks opened_links_;
  std::function<void(PowerEvent)> power_cb_;
  std::map<std::uint32_t, std::vector<json::Value>> channels_;
  std::vector<Monitor> monitors_;
  std::optional<Position> cursor_;
  std::optional<std::string> opener_fault_, notice_fault_, link_fault_, window_fault_;
  bool restart_ = false;
  std::unique_ptr<AssetHttpServer> http_;
  std::unique_ptr<PageChannelServer> page_channel_;

  bool signals_taken_ = false;
  int signal_stop_[2] = {-1, -1};
  // The handlers found by take_signals(), put back by release_signals().
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread signal_thread_;

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override {
    return states_.add(type, std::move(value));
  }
  std::shared_ptr<void> state_erased(std::type_index type) const override { return states_.find(type); }
};

// Empty once the application is gone.
App HeadlessWindow::app() const { return app_.lock(); }

Result<> HeadlessWindow::request(std::function<void(HeadlessWindow&)> f) {
  auto a = app_.lock();
  if (!a || destroyed_) return std::unexpected(fmt::format("the window {} is gone", opts_.label));
  // The window passes a strong pointer to itself, so it stays alive until its turn. The test above
  // gives a quick refusal; the function passed here lets the flag be tested again later, for a
  // window destroyed in between.
  return request_on_main(a->loop_, shared_from_this(), [](const HeadlessWindow& w) { return w.destroyed_.load(); },
                         std::move(f));
}

template <class F>
auto HeadlessWindow::query(F f) const -> decltype(f(*this)) {
  auto a = app_.lock();
  if (!a || destroyed_) return std::unexpected(fmt::format("the window {} is gone", opts_.label));
  auto self = shared_from_this();
  // The task owns the window by shared_ptr. If the window is destroyed while the query waits for
  // its turn, it still answers from its last fields.
  auto r = a->loop_.call([self, f] { return f(*self); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

Result<> HeadlessWindow::close() {
  auto a = app_.lock();
  if (!a || destroyed_) return std::unexpected(fmt::format("the window {} is gone", opts_.label));
  return a->close_window(opts_.label);
}

Result<> HeadlessWindow::destroy() {
  auto a = app_.lock();
  if (!a || destroyed_) return std::unexpected(fmt::format("the window {} is gone", opts_.label));
  return a->destroy_window(opts_.label);
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
  auto a = app_.lock();
  if (!a || destroyed_) return std::unexpected(fmt::format("the window {} is gone", opts_.label));
  // The top left corner alone decides: a window reaching over two monitors belongs to the one that
  // holds this corner. A window without a position counts as being at 0, 0.
  Position p = position_.value_or(Position{0, 0});
  return a->monitor_from_point(p);
}

Result<> HeadlessChannel::send(json::Value message) {
  auto a = app_.lock();
  if (!a) return std::unexpected("the application has ended");
  json::Object o;
  // Each channel object counts from 0, so the first message goes out as index 0 and the next as 1,
  // and a receiver can put them in order. The counter is atomic because messages may be sent from
  // several threads.
  o.push_back({"index", json::Value(index_++)});
  o.push_back({"message", std::move(message)});
  // A sink takes the place of the record, so channel_messages() shows nothing of a channel that
  // belongs to a browser.
  if (sink_) sink_(id_, json::Value(std::move(o)));
  else a->record_channel(id_, json::Value(std::move(o)));
  return {};
}

class HeadlessApplication final : public Application {
 public:
  explicit HeadlessApplication(std::shared_ptr<HeadlessApp> app) : app_(std::move(app)) {}
  // An application that never ran answers no more queries.
  ~HeadlessApplication() override { app_->loop_.end(); }
  App handle() override { return app_; }
  int run(RunEventHandler on_run_event) override { return app_->run(on_run_event); }
  std::shared_ptr<HeadlessApp> app_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> runtime_folder() {
  uid_t uid = ::geteuid();
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    struct stat st {};
    // The folder has to belong to this user and give no rights to others: mode 0700 passes, while
    // 0750 leaves 050 after the mask and fails. lstat() does not follow a symbolic link, so a link
    // is not taken for a folder. A value that fails is passed over in favour of the folder below.
    if (::lstat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) return std::filesystem::path(x);
  }
  std::filesystem::path dir = fmt::format("/tmp/vornu-{}", uid);
  // An existing folder is accepted here, as an earlier start may have made it. Any user can create
  // names in /tmp, so the check that follows decides whether it may be used; there is no further
  // fallback, and a failure is an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("the runtime folder {} is not a private folder of this user", dir.string()));
  return dir;
}

// Prepares the application without turning its loop; the caller gets it back and calls run() on
// the same thread. A single instance is settled before setup, so a start that hands its arguments
// over creates no windows and runs no program code from setup.
std::expected<std::unique_ptr<Application>, BuildError> build(Builder builder, AppContext context, Options options) {
  // Read now, because the builder is moved into the application on the next line.
  bool single = builder.single_instance;
  auto app = std::make_shared<HeadlessApp>(std::move(builder), std::move(context), std::move(options));
  app->loop_.set_main();
  app->init_updater();
  if (single) {
    std::filesystem::path dir = app->opts_runtime_dir();
    if (dir.empty()) {
      auto d = runtime_folder();
      if (!d) return std::unexpected(BuildError{d.error(), false});
      dir = *d;
    }
    std::weak_ptr<HeadlessApp> weak = app;
    HandOver self{app->args(), app->opts_cwd()};
    // The callback holds the application weakly, as the application will own the object that keeps
    // it. A hand-over arriving before run() waits in the queue.
    auto r = SingleInstance::acquire(dir, app->context().identifier, self,
                                     [weak](HandOver h, std::shared_ptr<HandOverReceipt> receipt) {
                                       if (auto a = weak.lock()) a->receive_hand_over(std::move(h), std::move(receipt));
                                     });
    if (!r) return std::unexpected(BuildError{r.error(), false});
    // The one case with the flag set to true: this start has done its work by handing over, and
    // the caller can tell it from a real failure.
    if (r->first == SingleInstance::Outcome::HandedOver)
      return std::unexpected(BuildError{"the running instance took the arguments", true});
    app->single_ = std::move(r->second);
  }
  // This start's own link, as a second start's would be: the listeners that setup registers
  // get it once the loop turns.
  if (auto link = app->link_argument(app->args())) app->open_link(link->href());
  if (app->builder_.setup) {
    auto r = app->builder_.setup(app);
    if (!r) {
      // Given up so that the next start does not hand its arguments to an application that will
      // not run. end() then drops the queued link and makes calls fail on any handle that setup
      // kept.
      app->single_.reset();
      app->loop_.end();
      return std::unexpected(BuildError{r.error(), false});
    }
  }
  // Comes after setup, so whoever finds the file also finds the windows that setup created.
  if (!app->opts_page_channel_file().empty()) {
    if (auto served = app->serve_for_browser(app->opts_page_channel_file()); !served) {
      app->single_.reset();
      app->loop_.end();
      return std::unexpected(BuildError{served.error(), false});
    }
  }
  return std::unique_ptr<Application>(std::make_unique<HeadlessApplication>(app));
}

std::shared_ptr<Control> control_of(Application& application) {
  // An application of another backend gives null, so a caller has to test the result.
  if (auto* h = dynamic_cast<HeadlessApplication*>(&application)) return h->app_;
  return nullptr;
}

std::shared_ptr<Control> control_of(const App& app) { return std::dynamic_pointer_cast<HeadlessApp>(app); }

}  // namespace vornu::shell::headless

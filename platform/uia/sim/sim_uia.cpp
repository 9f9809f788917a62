#include "platform/uia/sim/sim_uia.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/base/text.hpp"
#include "platform/uia/control_types.hpp"

namespace vornu::platform::uia::sim {

namespace {

std::size_t text_index(PropertyId id) {
  switch (id) {
    case PropertyId::Name: return 0;
    case PropertyId::AutomationId: return 1;
    case PropertyId::ClassName: return 2;
    case PropertyId::LocalizedControlType: return 3;
    case PropertyId::HelpText: return 4;
    case PropertyId::FrameworkId: return 5;
    default: return text_count;
  }
}

struct SimCondition final : Condition {
  enum class Kind : std::uint8_t { True, Property, Or, And } kind = Kind::True;
  PropertyId id = PropertyId::Name;
  PropertyValue value;
  bool ignore_case = false;
  std::vector<std::shared_ptr<Condition>> parts;

  bool matches(const SimNode& n) const {
    switch (kind) {
      case Kind::True: return true;
      case Kind::Property: {
        if (id == PropertyId::ControlType) {
          const auto* v = std::get_if<std::int32_t>(&value);
          return v && *v == n.control_type;
        }
        const auto* v = std::get_if<std::u16string>(&value);
        const std::size_t i = text_index(id);
        if (!v || i >= text_count || !n.texts[i]) return false;
        if (!ignore_case) return *n.texts[i] == *v;
        return text::ascii_lower(text::utf16_to_utf8_lossy(*n.texts[i])) ==
               text::ascii_lower(text::utf16_to_utf8_lossy(*v));
      }
      case Kind::Or:
        return std::any_of(parts.begin(), parts.end(), [&](const auto& p) {
          const auto* c = dynamic_cast<const SimCondition*>(p.get());
          return c && c->matches(n);
        });
      case Kind::And:
        return std::all_of(parts.begin(), parts.end(), [&](const auto& p) {
          const auto* c = dynamic_cast<const SimCondition*>(p.get());
          return c && c->matches(n);
        });
    }
    return false;
  }
};

struct SimCacheRequest final : CacheRequest {
  std::vector<PropertyId> properties;
  std::shared_ptr<Condition> filter;
  TreeScope scope = TreeScope::Element;
  bool raw = false;
  std::shared_ptr<SimUia::Core> core;

  Hresult add_property(PropertyId id) override;
  Hresult set_tree_filter(std::shared_ptr<Condition> condition) override;
  Hresult set_tree_scope(TreeScope s) override;
  bool with_children() const {
    return (static_cast<std::uint32_t>(scope) & static_cast<std::uint32_t>(TreeScope::Children)) != 0;
  }
};

// Children as a provider lists them: the declared ones, then the generated ones, the chain link
// and the cycle link, each made when read.
std::size_t child_count(const SimNode& n) {
  return n.children.size() + n.generated_children + (n.chain_depth > 0 ? 1 : 0) + (n.cycle_child.lock() ? 1 : 0);
}

std::shared_ptr<SimNode> child_at(const SimNode& n, std::size_t i) {
  if (i < n.children.size()) return n.children[i];
  i -= n.children.size();
  if (i < n.generated_children) {
    return SimNode::make(50020, "item " + std::to_string(i));
  }
  i -= n.generated_children;
  if (n.chain_depth > 0 && i == 0) {
    auto next = SimNode::make(50033);
    next->chain_depth = n.chain_depth - 1;
    return next;
  }
  return n.cycle_child.lock();
}

}  // namespace

struct SimUia::Core {
  struct WindowState {
    SimWindow w;
    std::uint64_t generation = 0;
  };
  struct Change {
    MonoTime at;
    WindowHandle handle;
    std::shared_ptr<SimNode> root;
  };

  mutable std::mutex m;
  MonoTime start{std::chrono::hours(1)};
  std::chrono::nanoseconds offset{0};
  std::chrono::nanoseconds cost{0};
  std::vector<WindowState> windows;
  std::vector<Change> changes;
  bool changes_sorted = true;
  WindowHandle foreground = 0;
  std::array<std::vector<Fault>, call_count> faults;
  std::array<std::atomic<int>, call_count> counts{};
  // Set while a call may do more than count itself: faults scripted, calls that cost time, or
  // tree changes still to come. Without it the calls that read an element take no lock.
  std::atomic<bool> eventful{false};
  std::vector<std::chrono::milliseconds> transaction_timeouts;
  int com_init = 0;
  int com_uninit = 0;
  int raw_reads = 0;
  int control_reads = 0;
  std::atomic<long> live{0};
  bool real_time = false;

  MonoTime now_locked() const {
    if (real_time) return std::chrono::steady_clock::now() + offset;
    return start + offset;
  }

  WindowState* find(WindowHandle h) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowState& s) { return s.w.handle == h; });
    return it == windows.end() ? nullptr : &*it;
  }

  // Every call applies what is due, so the changes stay sorted and a call with none due costs a
  // comparison.
  void apply_changes() {
    if (changes.empty()) return;
    if (!changes_sorted) {
      std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
      changes_sorted = true;
    }
    const MonoTime now = now_locked();
    if (changes.front().at > now) return;
    while (!changes.empty() && changes.front().at <= now) {
      Change c = std::move(changes.front());
      changes.erase(changes.begin());
      if (WindowState* s = find(c.handle)) {
        if (c.root) {
          s->w.tree = std::move(c.root);
          ++s->generation;
        } else {
          std::erase_if(windows, [&](const WindowState& x) { return x.w.handle == c.handle; });
        }
      }
    }
    update_eventful();
  }

  void update_eventful() {
    const bool any_fault = std::any_of(faults.begin(), faults.end(), [](const auto& f) { return !f.empty(); });
    eventful.store(any_fault || cost.count() != 0 || !changes.empty(), std::memory_order_release);
  }

  // Counts the call, charges its cost, and gives the fault that hits it, if any.
  std::optional<Fault> enter(Call call, WindowHandle window = 0) {
    if (!eventful.load(std::memory_order_acquire)) {
      // Not a locked add: the counts are exact for one calling thread, which is what tests read.
      auto& n = counts[static_cast<std::size_t>(call)];
      n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return std::nullopt;
    }
    std::lock_guard lk(m);
    return enter_locked(call, window);
  }
  std::optional<Fault> enter_locked(Call call, WindowHandle window) {
    const auto i = static_cast<std::size_t>(call);
    ++counts[i];
    offset += cost;
    apply_changes();
    for (auto& f : faults[i]) {
      if (f.times == 0 || (f.window != 0 && f.window != window)) continue;
      if (f.times > 0) --f.times;
      if (f.kind == Fault::Kind::Timeout) {
        offset += f.stall;
        apply_changes();
      }
      return f;
    }
    return std::nullopt;
  }

  bool available(WindowHandle h, std::uint64_t generation) {
    WindowState* s = find(h);
    return s && s->generation == generation;
  }
};

namespace {

Hresult code_of(const Fault& f) { return f.kind == Fault::Kind::Timeout ? hr::timeout : f.code; }

class SimElement;

class SimArray final : public ElementArray {
 public:
  SimArray(std::shared_ptr<SimUia::Core> core, std::shared_ptr<SimNode> parent, WindowHandle w, std::uint64_t gen)
      : core_(std::move(core)), parent_(std::move(parent)), window_(w), gen_(gen) {}
  Result<std::int32_t> length() override;
  Result<std::shared_ptr<Element>> item(std::int32_t index) override;

 private:
  std::shared_ptr<SimUia::Core> core_;
  std::shared_ptr<SimNode> parent_;
  WindowHandle window_;
  std::uint64_t gen_;
};

class SimValuePattern final : public ValuePattern {
 public:
  SimValuePattern(std::shared_ptr<SimUia::Core> core, std::u16string v, WindowHandle w)
      : core_(std::move(core)), value_(std::move(v)), window_(w) {}
  Result<std::u16string> current_value() override {
    if (auto f = core_->enter(Call::CurrentValue, window_)) return std::unexpected(code_of(*f));
    return value_;
  }

 private:
  std::shared_ptr<SimUia::Core> core_;
  std::u16string value_;
  WindowHandle window_;
};

class SimElement final : public Element {
 public:
  SimElement(std::shared_ptr<SimUia::Core> core, std::shared_ptr<SimNode> node, WindowHandle w, std::uint64_t gen,
             bool children_cached)
      : core_(std::move(core)), node_(std::move(node)), window_(w), gen_(gen), children_cached_(children_cached) {
    ++core_->live;
  }
  ~SimElement() override { --core_->live; }

  Result<std::int32_t> cached_control_type() override {
    if (auto f = core_->enter(Call::CachedControlType, window_)) return std::unexpected(code_of(*f));
    return node_->control_type;
  }
  Result<std::u16string> cached_text(PropertyId id) override {
    if (auto f = core_->enter(Call::CachedText, window_)) return std::unexpected(code_of(*f));
    const std::size_t i = text_index(id);
    if (i >= text_count) return std::unexpected(hr::invalid_arg);
    return node_->texts[i].value_or(std::u16string());
  }
  Result<std::shared_ptr<Element>> build_updated_cache(const CacheRequest& request) override {
    const auto& req = static_cast<const SimCacheRequest&>(request);
    std::lock_guard lk(core_->m);
    if (auto f = core_->enter_locked(Call::BuildUpdatedCache, window_)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<Element>();
      return std::unexpected(code_of(*f));
    }
    if (!core_->available(window_, gen_)) return std::unexpected(hr::element_not_available);
    if (req.with_children()) {
      if (node_->children_fault) return std::unexpected(*node_->children_fault);
      ++(req.raw ? core_->raw_reads : core_->control_reads);
    }
    return std::make_shared<SimElement>(core_, node_, window_, gen_, req.with_children());
  }
  Result<std::shared_ptr<ElementArray>> cached_children() override {
    if (auto f = core_->enter(Call::CachedChildren, window_)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<ElementArray>();
      return std::unexpected(code_of(*f));
    }
    if (!children_cached_) return std::unexpected(hr::invalid_arg);
    if (child_count(*node_) == 0) return std::shared_ptr<ElementArray>();
    return std::make_shared<SimArray>(core_, node_, window_, gen_);
  }
  Result<std::shared_ptr<ValuePattern>> value_pattern() override {
    if (auto f = core_->enter(Call::ValuePattern, window_)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<ValuePattern>();
      return std::unexpected(code_of(*f));
    }
    if (!node_->value) return std::shared_ptr<ValuePattern>();
    return std::make_shared<SimValuePattern>(core_, *node_->value, window_);
  }
  Result<std::shared_ptr<Element>> find_first_build_cache(TreeScope, const Condition& condition,
                                                          const CacheRequest&) override {
    if (auto f = core_->enter(Call::FindFirst, window_)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<Element>();
      return std::unexpected(code_of(*f));
    }
    const auto* cond = dynamic_cast<const SimCondition*>(&condition);
    if (!cond) return std::unexpected(hr::invalid_arg);
    // Descendants in pre-order; a provider this large or this broken runs into the time-out.
    std::vector<std::shared_ptr<SimNode>> todo;
    for (std::size_t i = child_count(*node_); i-- > 0;) todo.push_back(child_at(*node_, i));
    std::size_t visited = 0;
    while (!todo.empty()) {
      if (++visited > 100000) return std::unexpected(hr::timeout);
      auto n = std::move(todo.back());
      todo.pop_back();
      if (!n) continue;
      if (cond->matches(*n)) return std::make_shared<SimElement>(core_, n, window_, gen_, false);
      for (std::size_t i = child_count(*n); i-- > 0;) todo.push_back(child_at(*n, i));
    }
    return std::shared_ptr<Element>();
  }

 private:
  std::shared_ptr<SimUia::Core> core_;
  std::shared_ptr<SimNode> node_;
  WindowHandle window_;
  std::uint64_t gen_;
  bool children_cached_;
};

Result<std::int32_t> SimArray::length() {
  if (auto f = core_->enter(Call::ArrayLength, window_)) return std::unexpected(code_of(*f));
  return static_cast<std::int32_t>(std::min<std::size_t>(child_count(*parent_), 0x7fff'ffff));
}

Result<std::shared_ptr<Element>> SimArray::item(std::int32_t index) {
  if (auto f = core_->enter(Call::ArrayItem, window_)) {
    if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<Element>();
    return std::unexpected(code_of(*f));
  }
  if (index < 0 || static_cast<std::size_t>(index) >= child_count(*parent_)) return std::unexpected(hr::invalid_arg);
  auto node = child_at(*parent_, static_cast<std::size_t>(index));
  if (!node) return std::shared_ptr<Element>();
  return std::make_shared<SimElement>(core_, std::move(node), window_, gen_, false);
}

class SimAutomation final : public Automation {
 public:
  explicit SimAutomation(std::shared_ptr<SimUia::Core> core) : core_(std::move(core)) {}

  Hresult set_connection_timeout(std::chrono::milliseconds) override {
    if (auto f = core_->enter(Call::ConnectionTimeout)) return code_of(*f);
    return hr::ok;
  }
  Hresult set_transaction_timeout(std::chrono::milliseconds t) override {
    std::lock_guard lk(core_->m);
    if (auto f = core_->enter_locked(Call::TransactionTimeout, 0)) return code_of(*f);
    core_->transaction_timeouts.push_back(t);
    return hr::ok;
  }
  Result<std::shared_ptr<Condition>> control_view_condition() override { return view(Call::ControlView, false); }
  Result<std::shared_ptr<Condition>> raw_view_condition() override { return view(Call::RawView, true); }
  Result<std::shared_ptr<CacheRequest>> create_cache_request() override {
    if (auto f = core_->enter(Call::CreateCacheRequest)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<CacheRequest>();
      return std::unexpected(code_of(*f));
    }
    auto r = std::make_shared<SimCacheRequest>();
    r->core = core_;
    return r;
  }
  Result<std::shared_ptr<Element>> element_from_handle_build_cache(WindowHandle window,
                                                                   const CacheRequest& request) override {
    const auto& req = static_cast<const SimCacheRequest&>(request);
    std::lock_guard lk(core_->m);
    if (auto f = core_->enter_locked(Call::ElementFromHandle, window)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<Element>();
      return std::unexpected(code_of(*f));
    }
    auto* s = core_->find(window);
    if (!s || !s->w.tree) return std::unexpected(hr::element_not_available);
    if (req.with_children()) {
      if (s->w.tree->children_fault) return std::unexpected(*s->w.tree->children_fault);
      ++(req.raw ? core_->raw_reads : core_->control_reads);
    }
    return std::make_shared<SimElement>(core_, s->w.tree, window, s->generation, req.with_children());
  }
  Result<std::shared_ptr<Condition>> create_property_condition(PropertyId id, PropertyValue value,
                                                               bool ignore_case) override {
    if (auto f = core_->enter(Call::CreatePropertyCondition)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<Condition>();
      return std::unexpected(code_of(*f));
    }
    auto c = std::make_shared<SimCondition>();
    c->kind = SimCondition::Kind::Property;
    c->id = id;
    c->value = std::move(value);
    c->ignore_case = ignore_case;
    return c;
  }
  Result<std::shared_ptr<Condition>> create_or_condition(std::vector<std::shared_ptr<Condition>> any) override {
    return combine(Call::CreateOrCondition, SimCondition::Kind::Or, std::move(any));
  }
  Result<std::shared_ptr<Condition>> create_and_condition(std::shared_ptr<Condition> a,
                                                          std::shared_ptr<Condition> b) override {
    return combine(Call::CreateAndCondition, SimCondition::Kind::And, {std::move(a), std::move(b)});
  }

 private:
  Result<std::shared_ptr<Condition>> view(Call call, bool raw) {
    if (auto f = core_->enter(call)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<Condition>();
      return std::unexpected(code_of(*f));
    }
    auto c = std::make_shared<SimCondition>();
    c->ignore_case = raw;  // marks the raw view for the cache request
    return c;
  }
  Result<std::shared_ptr<Condition>> combine(Call call, SimCondition::Kind kind,
                                             std::vector<std::shared_ptr<Condition>> parts) {
    if (auto f = core_->enter(call)) {
      if (f->kind == Fault::Kind::NullObject) return std::shared_ptr<Condition>();
      return std::unexpected(code_of(*f));
    }
    auto c = std::make_shared<SimCondition>();
    c->kind = kind;
    c->parts = std::move(parts);
    return c;
  }

  std::shared_ptr<SimUia::Core> core_;
};

}  // namespace

Hresult SimCacheRequest::add_property(PropertyId id) {
  if (auto f = core->enter(Call::AddProperty)) return code_of(*f);
  properties.push_back(id);
  return hr::ok;
}

Hresult SimCacheRequest::set_tree_filter(std::shared_ptr<Condition> condition) {
  if (auto f = core->enter(Call::SetTreeFilter)) return code_of(*f);
  const auto* c = dynamic_cast<const SimCondition*>(condition.get());
  raw = c && c->kind == SimCondition::Kind::True && c->ignore_case;
  filter = std::move(condition);
  return hr::ok;
}

Hresult SimCacheRequest::set_tree_scope(TreeScope s) {
  if (auto f = core->enter(Call::SetTreeScope)) return code_of(*f);
  scope = s;
  return hr::ok;
}

std::shared_ptr<SimNode> SimNode::make(std::int32_t type, std::optional<std::string> name) {
  auto n = std::make_shared<SimNode>();
  n->control_type = type;
  if (name) n->texts[0] = text::utf8_to_utf16(*name);
  return n;
}

SimUia::SimUia() : core_(std::make_shared<Core>()) {}
SimUia::~SimUia() = default;

void SimUia::add_window(SimWindow w) {
  std::lock_guard lk(core_->m);
  core_->windows.push_back({std::move(w), 0});
}
void SimUia::remove_window(WindowHandle h) {
  std::lock_guard lk(core_->m);
  std::erase_if(core_->windows, [&](const Core::WindowState& s) { return s.w.handle == h; });
}
void SimUia::set_tree(WindowHandle h, std::shared_ptr<SimNode> root) {
  std::lock_guard lk(core_->m);
  if (auto* s = core_->find(h)) {
    s->w.tree = std::move(root);
    ++s->generation;
  }
}
void SimUia::change_tree_at(MonoTime at, WindowHandle h, std::shared_ptr<SimNode> root) {
  std::lock_guard lk(core_->m);
  core_->changes.push_back({at, h, std::move(root)});
  core_->changes_sorted = false;
  core_->update_eventful();
  core_->apply_changes();
}
void SimUia::set_title(WindowHandle h, std::u16string title) {
  std::lock_guard lk(core_->m);
  if (auto* s = core_->find(h)) s->w.title = std::move(title);
}
void SimUia::set_foreground(WindowHandle h) {
  std::lock_guard lk(core_->m);
  core_->foreground = h;
}
void SimUia::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(core_->m);
  core_->offset += d;
  core_->apply_changes();
}
void SimUia::set_call_cost(std::chrono::nanoseconds d) {
  std::lock_guard lk(core_->m);
  core_->cost = d;
  core_->update_eventful();
}
MonoTime SimUia::start() const {
  std::lock_guard lk(core_->m);
  return core_->start;
}
void SimUia::run_in_real_time() {
  std::lock_guard lk(core_->m);
  if (core_->real_time) return;
  const MonoTime was = core_->now_locked();
  core_->real_time = true;
  core_->start = std::chrono::steady_clock::now();
  core_->offset = std::chrono::nanoseconds(0);
  for (auto& c : core_->changes) c.at = core_->start + (c.at - was);
}
void SimUia::set_fault(Call call, Fault fault) {
  std::lock_guard lk(core_->m);
  core_->faults[static_cast<std::size_t>(call)].push_back(fault);
  core_->update_eventful();
}
void SimUia::clear_faults() {
  std::lock_guard lk(core_->m);
  for (auto& f : core_->faults) f.clear();
  core_->update_eventful();
}
int SimUia::calls(Call call) const {
  std::lock_guard lk(core_->m);
  return core_->counts[static_cast<std::size_t>(call)].load();
}
std::vector<std::chrono::milliseconds> SimUia::transaction_timeouts() const {
  std::lock_guard lk(core_->m);
  return core_->transaction_timeouts;
}
int SimUia::com_initializations() const {
  std::lock_guard lk(core_->m);
  return core_->com_init;
}
int SimUia::com_uninitializations() const {
  std::lock_guard lk(core_->m);
  return core_->com_uninit;
}
int SimUia::raw_view_children_reads() const {
  std::lock_guard lk(core_->m);
  return core_->raw_reads;
}
int SimUia::control_view_children_reads() const {
  std::lock_guard lk(core_->m);
  return core_->control_reads;
}
long SimUia::live_elements() const { return core_->live.load(); }

Hresult SimUia::com_initialize_multithreaded() {
  std::lock_guard lk(core_->m);
  if (auto f = core_->enter_locked(Call::ComInitialize, 0)) return code_of(*f);
  ++core_->com_init;
  return hr::ok;
}
void SimUia::com_uninitialize() {
  std::lock_guard lk(core_->m);
  ++core_->com_uninit;
}
Hresult SimUia::lower_thread_priority() {
  if (auto f = core_->enter(Call::LowerPriority)) return code_of(*f);
  return hr::ok;
}
Result<std::unique_ptr<Automation>> SimUia::create_automation() {
  if (auto f = core_->enter(Call::CreateAutomation)) {
    if (f->kind == Fault::Kind::NullObject) return std::unique_ptr<Automation>();
    return std::unexpected(code_of(*f));
  }
  return std::make_unique<SimAutomation>(core_);
}
Hresult SimUia::enum_windows(const std::function<bool(WindowHandle)>& visit) {
  std::vector<WindowHandle> handles;
  std::optional<Fault> fault;
  {
    std::lock_guard lk(core_->m);
    fault = core_->enter_locked(Call::EnumWindows, 0);
    if (fault && fault->kind != Fault::Kind::Timeout) return code_of(*fault);
    for (const auto& s : core_->windows) handles.push_back(s.w.handle);
  }
  // A time-out fault stands for an enumeration that breaks half way.
  if (fault) handles.resize(handles.size() / 2);
  for (WindowHandle h : handles) {
    if (!visit(h)) break;
  }
  return fault ? code_of(*fault) : hr::ok;
}
WindowHandle SimUia::foreground_window() {
  std::lock_guard lk(core_->m);
  core_->offset += core_->cost;
  core_->apply_changes();
  return core_->find(core_->foreground) ? core_->foreground : 0;
}
std::uint32_t SimUia::window_process_id(WindowHandle window) {
  std::lock_guard lk(core_->m);
  auto* s = core_->find(window);
  return s ? s->w.pid : 0;
}
bool SimUia::is_window_visible(WindowHandle window) {
  std::lock_guard lk(core_->m);
  auto* s = core_->find(window);
  return s && s->w.visible;
}
std::int32_t SimUia::window_text(WindowHandle window, std::u16string& out, std::int32_t room) {
  std::lock_guard lk(core_->m);
  auto* s = core_->find(window);
  if (!s || room <= 0) return 0;
  // Windows writes at most room - 1 units and a terminating NUL.
  out = s->w.title.substr(0, static_cast<std::size_t>(room - 1));
  return static_cast<std::int32_t>(out.size());
}
std::int32_t SimUia::class_name(WindowHandle window, std::u16string& out, std::int32_t room) {
  std::lock_guard lk(core_->m);
  auto* s = core_->find(window);
  if (!s || room <= 0) return 0;
  out = s->w.class_name.substr(0, static_cast<std::size_t>(room - 1));
  return static_cast<std::int32_t>(out.size());
}
MonoTime SimUia::now() {
  std::lock_guard lk(core_->m);
  core_->apply_changes();
  return core_->now_locked();
}

}  // namespace vornu::platform::uia::sim

/*
 * Plays UI Automation and the window calls around it from trees in memory, on a clock moved by
 * hand and by charged costs until real time is switched on. SimUia edits windows, faults, costs
 * and timed changes in one Core, whose mutex guards what is not atomic. SimAutomation hands out
 * pooled elements, arrays and subtrees that point at nodes and remember window and generation. Its
 * calls first count themselves and, when the core is eventful, pay their cost, apply due changes
 * and meet a fault before doing their work. Replaced trees are kept, so old elements stay readable
 * but cannot be refreshed.
 */
#include "platform/uia/sim/sim_uia.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/base/text.hpp"
#include "platform/uia/control_types.hpp"

namespace vornu::platform::uia::sim {

namespace {

// The slots match the key order of the JSON reader, and SimNode::make writes the name to slot 0.
// text_count means that the property is not a text, so callers must test for it before they index
// texts.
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

// One type serves for all conditions, and kind says which fields count: id, value and ignore_case
// for Property, parts for Or and And. A True condition matches any node; its ignore_case is
// borrowed as the mark of the raw view.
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
          // The control type is kept as a number, so a condition that compares it with a text
          // matches nothing rather than failing.
          const auto* v = std::get_if<std::int32_t>(&value);
          return v && *v == n.control_type;
        }
        const auto* v = std::get_if<std::u16string>(&value);
        const std::size_t i = text_index(id);
        // A node whose text is unset matches no value at all. The range test has to come before
        // texts is indexed, as an id without a slot gives text_count.
        if (!v || i >= text_count || !n.texts[i]) return false;
        if (!ignore_case) return *n.texts[i] == *v;
        return text::ascii_lower(text::utf16_to_utf8_lossy(*n.texts[i])) ==
               text::ascii_lower(text::utf16_to_utf8_lossy(*v));
      }
      case Kind::Or:
        // A part that is null or of another condition type counts as no match. An Or without parts
        // therefore matches nothing, while an And without parts matches every node.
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

// What a read is asked to fetch. The scope decides whether children are cached with an element,
// and raw decides which of the two read counters moves; both views list the same tree. The setters
// are defined further down, where Core is complete.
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
    // A bit test, so that a combined scope containing Children counts too, which a comparison for
    // equality would miss.
    return (static_cast<std::uint32_t>(scope) & static_cast<std::uint32_t>(TreeScope::Children)) != 0;
  }
};

// Children as a provider lists them: the declared ones, then the generated ones, the chain link
// and the cycle link, each made when read.
[[gnu::always_inline]] inline std::size_t child_count(const SimNode& n) {
  // With 2 declared children, 3 generated ones, a chain and a living cycle link this gives 7:
  // indexes 0 and 1, then 2 to 4, then 5, then 6. child_at must keep the same order.
  return n.children.size() + n.generated_children + (n.chain_depth > 0 ? 1 : 0) + (n.cycle_child.expired() ? 0 : 1);
}

// A node of a window's tree, or one made when read, which the holder then owns.
struct NodeRef {
  const SimNode* node = nullptr;
  std::shared_ptr<SimNode> made;
};

// Takes each group's size off the index until it falls inside one: with 2 declared children, index
// 4 becomes generated child 2, named "item 2". The index must be below child_count. The node is
// null if the cycle link has expired since the count was taken.
NodeRef child_at(const SimNode& n, std::size_t i) {
  if (i < n.children.size()) return {n.children[i].get(), nullptr};
  i -= n.children.size();
  if (i < n.generated_children) {
    auto made = SimNode::make(50020, "item " + std::to_string(i));
    // Braces evaluate from left to right, so the pointer is taken before the move empties `made`.
    return {made.get(), std::move(made)};
  }
  i -= n.generated_children;
  if (n.chain_depth > 0 && i == 0) {
    // A chain depth of 3 gives a child with depth 2, and so on down to 0: three nodes below this
    // one, each made when its parent's children are read, so a deep chain takes no memory
    // beforehand.
    auto next = SimNode::make(50033);
    next->chain_depth = n.chain_depth - 1;
    return {next.get(), std::move(next)};
  }
  // An ancestor: it lives in the tree.
  return {n.cycle_child.lock().get(), nullptr};
}

// Declared here for Core's list of pools; the class itself uses Core's members and so comes after
// it.
class ElementPool;

}  // namespace

// The state shared by SimUia, its automation objects, their pools and the value patterns, alive
// until the last of them goes. The mutex is not recursive: enter, enter_eventful, now_eventful and
// live_elements take it themselves and must not be called with it held, while the functions that
// touch windows, changes or faults directly expect the caller to hold it.
struct SimUia::Core {
  struct WindowState {
    SimWindow w;
    // Goes up when the window's tree is replaced. An element remembers the number it was made
    // under, and a different number here means that its tree is no longer shown.
    std::uint64_t generation = 0;
  };
  struct Change {
    MonoTime at;
    WindowHandle handle;
    std::shared_ptr<SimNode> root;
  };
  using Nanos = std::chrono::nanoseconds;

  mutable std::mutex m;
  // The clock: written under the lock, read without it by calls that find nothing to do.
  std::atomic<MonoTime::rep> start_rep{MonoTime(std::chrono::hours(1)).time_since_epoch().count()};
  // Time added by call costs, stalls and advance(). It counts in real time too, where it is added
  // to the steady clock.
  std::atomic<Nanos::rep> offset_rep{0};
  std::atomic<bool> real_time{false};
  // start + offset, and whether that is the time: neither real time nor anything eventful, so
  // that the clock a reader asks before every element is one load.
  std::atomic<MonoTime::rep> plain_now_rep{start_rep.load()};
  std::atomic<bool> plain_clock{true};
  Nanos cost{0};
  std::vector<WindowState> windows;
  // Trees a window no longer shows: elements handed out point into them and stay readable.
  std::vector<std::shared_ptr<SimNode>> retired;
  std::vector<Change> changes;
  // Cleared when a change is added, and sorted again at the next apply. Shifting all the changes
  // by one amount, as run_in_real_time does, keeps the order.
  bool changes_sorted = true;
  WindowHandle foreground = 0;
  // Indexed by call. A fault that is used up stays in its list with times at 0, so the core
  // remains eventful until clear_faults empties the lists.
  std::array<std::vector<Fault>, call_count> faults;
  std::array<std::atomic<int>, call_count> counts{};
  // Set while a call may do more than count itself: faults scripted, calls that cost time, or
  // tree changes still to come. Without it the calls that read an element take no lock. Read
  // relaxed: what it guards is read under the lock, which orders it.
  std::atomic<bool> eventful{false};
  std::vector<std::chrono::milliseconds> transaction_timeouts;
  int com_init = 0;
  int com_uninit = 0;
  // Written by the reading thread (as the counts are), read by tests.
  std::atomic<int> raw_reads{0};
  std::atomic<int> control_reads{0};
  // Moves on whenever a window comes or goes or shows another tree, so that a reader may
  // remember, without the lock, that its elements are still there.
  std::atomic<std::uint64_t> layout{0};
  std::vector<const ElementPool*> pools;

  MonoTime start() const { return MonoTime(MonoTime::duration(start_rep.load(std::memory_order_relaxed))); }
  Nanos offset() const { return Nanos(offset_rep.load(std::memory_order_relaxed)); }
  // A separate load and store, so the caller must hold the lock or an addition could be lost.
  // plain_now_rep has to move along, because now() reads it alone on its short way.
  void add_offset(Nanos d) {
    offset_rep.store(offset_rep.load(std::memory_order_relaxed) + d.count(), std::memory_order_relaxed);
    plain_now_rep.store((start() + offset()).time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Reads atomics only, so it can also be called without the lock when no change is waiting.
  MonoTime now_locked() const {
    if (real_time.load(std::memory_order_relaxed)) return std::chrono::steady_clock::now() + offset();
    return start() + offset();
  }

  // The pointer goes into the vector of windows: it holds only while the lock is held and no
  // window is added or erased.
  WindowState* find(WindowHandle h) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowState& s) { return s.w.handle == h; });
    return it == windows.end() ? nullptr : &*it;
  }

  void retire(std::shared_ptr<SimNode> root) {
    if (root) retired.push_back(std::move(root));
  }
  void replace_tree(WindowState& s, std::shared_ptr<SimNode> root) {
    // The old tree is kept and not freed, since elements hold bare pointers into it. The new
    // generation then makes those elements unavailable, and the new layout number makes the pools
    // drop what they remembered.
    retire(std::exchange(s.w.tree, std::move(root)));
    ++s.generation;
    ++layout;
  }
  // No generation is needed here: with the handle gone from the list, available() fails for the
  // window's elements. Their nodes stay readable in `retired`.
  void erase_window(WindowHandle h) {
    std::erase_if(windows, [&](WindowState& x) {
      if (x.w.handle != h) return false;
      retire(std::move(x.w.tree));
      return true;
    });
    ++layout;
  }
  static void count(std::atomic<int>& n) { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

  // Every call applies what is due, so the changes stay sorted and a call with none due costs a
  // comparison.
  void apply_changes() {
    if (changes.empty()) return;
    if (!changes_sorted) {
      // Stable, so that changes due at the same moment are applied in the order they were scripted
      // and the last one is what the window shows.
      std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
      changes_sorted = true;
    }
    const MonoTime now = now_locked();
    if (changes.front().at > now) return;
    while (!changes.empty() && changes.front().at <= now) {
      Change c = std::move(changes.front());
      changes.erase(changes.begin());
      // A change for a window that has gone is dropped without effect.
      if (WindowState* s = find(c.handle)) {
        if (c.root) {
          replace_tree(*s, std::move(c.root));
        } else {
          erase_window(c.handle);
        }
      }
    }
    // Once the last change is applied, and with no fault or cost set, this lets calls go back to
    // the way without a lock.
    update_eventful();
  }

  // Must follow every edit of faults, cost or changes, with the lock held; without it a new fault
  // would be passed over by the calls that test only the flag. An eventful core also turns the
  // plain clock off, so that asking for the time applies what is due.
  void update_eventful() {
    const bool any_fault = std::any_of(faults.begin(), faults.end(), [](const auto& f) { return !f.empty(); });
    eventful.store(any_fault || cost.count() != 0 || !changes.empty(), std::memory_order_release);
    plain_clock.store(!eventful.load(std::memory_order_relaxed) && !real_time.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
  }

  // Counts the call, charges its cost, and gives the fault that hits it, if any.
  std::optional<Fault> enter(Call call, WindowHandle window = 0) {
    if (!eventful.load(std::memory_order_relaxed)) [[likely]] {
      // Not a locked add: the counts are exact for one calling thread, which is what tests read.
      count(counts[static_cast<std::size_t>(call)]);
      return std::nullopt;
    }
    return enter_eventful(call, window);
  }
  // Kept out of line, so that the calls that find nothing to do stay short.
  [[gnu::noinline]] std::optional<Fault> enter_eventful(Call call, WindowHandle window) {
    std::lock_guard lk(m);
    return enter_locked(call, window);
  }
  // The cost is paid before anything else, so a call can bring about the change it then meets:
  // with a cost of 10 ms and a new tree due in 5 ms, the call already works on the new tree. A
  // call made with window 0 is not hit by a fault bound to one window.
  std::optional<Fault> enter_locked(Call call, WindowHandle window) {
    const auto i = static_cast<std::size_t>(call);
    ++counts[i];
    add_offset(cost);
    apply_changes();
    for (auto& f : faults[i]) {
      // A fault with times at 2 hits two matching calls and is then skipped at 0; a negative
      // number is not counted down and so does not run out. The first fault that matches is the
      // one used, and those behind it wait.
      if (f.times == 0 || (f.window != 0 && f.window != window)) continue;
      if (f.times > 0) --f.times;
      // The stall passes before the caller hears of the time-out, so changes due within it are
      // applied as well. The list of faults is untouched by that, which keeps `f` valid for the
      // copy returned.
      if (f.kind == Fault::Kind::Timeout) {
        add_offset(f.stall);
        apply_changes();
      }
      return f;
    }
    return std::nullopt;
  }

  // The lock must be held. Both a missing window and a replaced tree give false.
  bool available(WindowHandle h, std::uint64_t generation) {
    WindowState* s = find(h);
    return s && s->generation == generation;
  }

  [[gnu::noinline]] MonoTime now_eventful() {
    std::lock_guard lk(m);
    apply_changes();
    return now_locked();
  }

  long live_elements() const;
};

namespace {

// A time-out has a fixed code, whatever the fault carries. Callers that can return an empty object
// handle NullObject before they come here; in the others such a fault gives its own code.
Hresult code_of(const Fault& f) { return f.kind == Fault::Kind::Timeout ? hr::timeout : f.code; }

// What an element or array refers to: a node of one window's tree in one generation (a node
// made when read is held by the element or array itself).
struct Place {
  const SimNode* node = nullptr;
  WindowHandle window = 0;
  std::uint64_t generation = 0;
};

class SimElement;
class SimArray;
class SimSubtree;

// Elements and arrays of one automation object, recycled: the reader asks for thousands each
// tick, on its one thread, so they are neither allocated anew nor counted with atomics. The pool
// lives while the automation object or anything it handed out does.
class ElementPool {
 public:
  // Enters the pool in the core's list so that live_elements can add it up. This takes the lock,
  // so the caller must not hold it.
  explicit ElementPool(std::shared_ptr<SimUia::Core> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->m);
    core_->pools.push_back(this);
  }
  ElementPool(const ElementPool&) = delete;
  ElementPool& operator=(const ElementPool&) = delete;

  SimUia::Core& core() { return *core_; }
  const std::shared_ptr<SimUia::Core>& core_ptr() const { return core_; }
  void add_ref() { ++refs_; }
  void release() {
    // The last release deletes the pool together with all its elements, including the one whose
    // own release led here. Nothing of either may be touched after this call.
    if (--refs_ == 0) [[unlikely]] destroy();
  }

  Ref<Element> element(const Place& place, bool children_cached);
  Ref<Element> element(const Place& place, bool children_cached, std::shared_ptr<SimNode> made);
  // The calls that hand out an element for every element read make sure of a free one first,
  // out of line, and then take it without a call.
  bool has_free_element() const { return free_elements_ != nullptr; }
  [[gnu::noinline]] void add_free_element();
  Ref<Element> free_element(const Place& place, bool children_cached);
  Ref<ElementArray> array(const Place& parent, const std::shared_ptr<SimNode>& made, std::size_t count);
  bool has_free_array() const { return free_arrays_ != nullptr; }
  // An array of a parent that lives in a window's tree, from the free ones.
  Ref<ElementArray> free_array(const Place& parent, std::size_t count);
  void recycle(SimElement* e);
  void recycle(SimArray* a);
  void recycle(SimSubtree* t);
  // A cached subtree from the free ones, empty, counted as handed out.
  SimSubtree* take_subtree();
  long live() const { return live_.load(std::memory_order_relaxed); }

  // Whether the place's window still shows that tree; remembered until any window changes.
  bool available(const Place& p) {
    if (known_available(p)) [[likely]] return true;
    // The layout is read before the lock is taken. If a window changes in between, the older
    // number is remembered, and the next check misses and looks again; a number read afterwards
    // could pass off an old answer as current.
    return available_locked(p, core_->layout.load(std::memory_order_acquire));
  }
  // Remembers one window and generation, not a node, so all elements of one tree share the answer.
  // A reader that goes back and forth between two windows takes the lock at each switch.
  bool known_available(const Place& p) const {
    return core_->layout.load(std::memory_order_acquire) == checked_layout_ && p.window == checked_.window &&
           p.generation == checked_.generation;
  }

 private:
  ~ElementPool();
  [[gnu::noinline]] void destroy() { delete this; }
  [[gnu::noinline]] bool available_locked(const Place& p, std::uint64_t layout) {
    std::lock_guard lk(core_->m);
    if (!core_->available(p.window, p.generation)) return false;
    checked_layout_ = layout;
    checked_ = p;
    return true;
  }
  SimElement* take_element();
  [[gnu::noinline]] SimArray* new_array();
  void count_live(long d) { live_.store(live_.load(std::memory_order_relaxed) + d, std::memory_order_relaxed); }

  std::shared_ptr<SimUia::Core> core_;
  // The first reference is the automation object's, given back in its destructor. Each element,
  // array and subtree handed out adds one.
  long refs_ = 1;
  std::atomic<long> live_{0};  // elements handed out and not released; written by the owning thread
  // Free elements and arrays, linked through themselves, so that taking and giving back one is a
  // few moves; every one ever made is also in `made_elements_` or `made_arrays_`.
  SimElement* free_elements_ = nullptr;
  SimArray* free_arrays_ = nullptr;
  SimSubtree* free_subtrees_ = nullptr;
  std::vector<std::unique_ptr<SimElement>> made_elements_;
  std::vector<std::unique_ptr<SimArray>> made_arrays_;
  std::vector<std::unique_ptr<SimSubtree>> made_subtrees_;
  // Layout numbers count up from 0, so this start value matches none in practice and the first
  // check goes to the lock.
  std::uint64_t checked_layout_ = ~std::uint64_t{0};
  Place checked_;
};

// A pattern is not pooled: it is made with new, starts with the reference that adopt takes over,
// and deletes itself. It holds the core rather than the pool, and its own copy of the value, so a
// later change of tree does not alter what it returns.
class SimValuePattern final : public ValuePattern {
 public:
  SimValuePattern(std::shared_ptr<SimUia::Core> core, std::u16string v, WindowHandle w)
      : core_(std::move(core)), value_(std::move(v)), window_(w) {}
  void add_ref() noexcept override { ++refs_; }
  void release() noexcept override {
    if (--refs_ == 0) delete this;
  }
  Result<std::u16string> current_value() override {
    if (auto f = core_->enter(Call::CurrentValue, window_)) return std::unexpected(code_of(*f));
    return value_;
  }

 private:
  std::shared_ptr<SimUia::Core> core_;
  std::u16string value_;
  WindowHandle window_;
  long refs_ = 1;
};

class SimElement final : public Element {
 public:
  explicit SimElement(ElementPool* pool) : pool_(pool), core_(&pool->core()) {}
  // Readies a recycled element, with the one reference its new Ref adopts. A held node is not
  // cleared here, as release() has already dropped it.
  void reset(const Place& place, bool children_cached) {
    place_ = place;
    children_cached_ = children_cached;
    refs_ = 1;
  }
  void hold(std::shared_ptr<SimNode> made) { made_ = std::move(made); }

  void add_ref() noexcept override { ++refs_; }
  // The made node goes first, because reset() would leave it in place for the element's next use.
  // Recycling comes last, because it can delete the pool and this element with it.
  void release() noexcept override {
    if (--refs_ != 0) return;
    if (made_) [[unlikely]] drop_made();
    pool_->recycle(this);
  }

  // The calls a read makes for every element take the short way while nothing is scripted.
  Result<std::int32_t> cached_control_type() override {
    // The call is counted once on either way: enter_eventful counts it itself, and the short way
    // does so here.
    if (core_->eventful.load(std::memory_order_relaxed)) [[unlikely]] {
      if (auto f = core_->enter_eventful(Call::CachedControlType, place_.window)) return std::unexpected(code_of(*f));
    } else {
      SimUia::Core::count(core_->counts[static_cast<std::size_t>(Call::CachedControlType)]);
    }
    return place_.node->control_type;
  }
  // The view points into the node and not into the element. For a node made when read, it lasts as
  // long as some element, array or subtree holds that node.
  Result<std::u16string_view> cached_text(PropertyId id) override {
    if (core_->eventful.load(std::memory_order_relaxed)) [[unlikely]] return cached_text_eventful(id);
    SimUia::Core::count(core_->counts[static_cast<std::size_t>(Call::CachedText)]);
    return text(id);
  }
  // Gives a second element for the same node, with its children readable if the request's scope
  // includes them; this element stays as it was. The cast is unchecked, so the request must come
  // from this simulation's create_cache_request.
  Result<Ref<Element>> build_updated_cache(const CacheRequest& request) override {
    const auto& req = static_cast<const SimCacheRequest&>(request);
    auto& c = *core_;
    if (c.eventful.load(std::memory_order_relaxed)) [[unlikely]] {
      if (auto f = c.enter_eventful(Call::BuildUpdatedCache, place_.window)) {
        if (f->kind == Fault::Kind::NullObject) return Ref<Element>();
        return std::unexpected(code_of(*f));
      }
      return refreshed(req);
    }
    SimUia::Core::count(c.counts[static_cast<std::size_t>(Call::BuildUpdatedCache)]);
    // The usual case without a call: the layout checked, an element free, no node made when read.
    if (made_ || !pool_->has_free_element() || !pool_->known_available(place_)) [[unlikely]] return refreshed(req);
    const bool with_children = req.with_children();
    if (with_children) {
      // A node with a children fault can still be read alone; the fault comes up once the scope
      // asks for children.
      if (place_.node->children_fault) [[unlikely]] return std::unexpected(*place_.node->children_fault);
      SimUia::Core::count(req.raw ? c.raw_reads : c.control_reads);
    }
    return pool_->free_element(place_, with_children);
  }
  Result<Ref<ElementArray>> cached_children() override {
    if (core_->eventful.load(std::memory_order_relaxed)) [[unlikely]] {
      if (auto f = core_->enter_eventful(Call::CachedChildren, place_.window)) {
        if (f->kind == Fault::Kind::NullObject) return Ref<ElementArray>();
        return std::unexpected(code_of(*f));
      }
    } else {
      SimUia::Core::count(core_->counts[static_cast<std::size_t>(Call::CachedChildren)]);
    }
    // Elements from an array or a search come without cached children, and so have to go through
    // build_updated_cache with a fitting scope before this call works.
    if (!children_cached_) [[unlikely]] return std::unexpected(hr::invalid_arg);
    const std::size_t n = child_count(*place_.node);
    // A leaf gives success with an empty Ref, not an array of length 0, so callers must test the
    // Ref.
    if (n == 0) return Ref<ElementArray>();
    if (made_ || !pool_->has_free_array()) [[unlikely]] return children_array(n);
    return pool_->free_array(place_, n);
  }
  Result<Ref<CachedSubtree>> build_cached_subtree(const CacheRequest& request, std::uint32_t most) override;
  Result<Ref<ValuePattern>> value_pattern() override {
    if (auto f = core_->enter(Call::ValuePattern, place_.window)) {
      if (f->kind == Fault::Kind::NullObject) return Ref<ValuePattern>();
      return std::unexpected(code_of(*f));
    }
    // An element without a value is no failure either: the result is an empty Ref.
    if (!place_.node->value) return Ref<ValuePattern>();
    return Ref<ValuePattern>::adopt(new SimValuePattern(pool_->core_ptr(), *place_.node->value, place_.window));
  }
  // Searches below this element whatever the scope says, beginning with its children, and gives
  // the first match without cached children. An empty Ref means that nothing matched.
  Result<Ref<Element>> find_first_build_cache(TreeScope, const Condition& condition, const CacheRequest&) override {
    if (auto f = core_->enter(Call::FindFirst, place_.window)) {
      if (f->kind == Fault::Kind::NullObject) return Ref<Element>();
      return std::unexpected(code_of(*f));
    }
    const auto* cond = dynamic_cast<const SimCondition*>(&condition);
    if (!cond) return std::unexpected(hr::invalid_arg);
    // Descendants in pre-order; a provider this large or this broken runs into the time-out.
    std::vector<NodeRef> todo;
    // Pushed from last to first, so that the first child is popped first and the walk keeps
    // document order.
    for (std::size_t i = child_count(*place_.node); i-- > 0;) todo.push_back(child_at(*place_.node, i));
    std::size_t visited = 0;
    while (!todo.empty()) {
      // The walk may take 100,000 nodes; the next one ends it. This is also what stops a search
      // that goes round a cycle link.
      if (++visited > 100000) return std::unexpected(hr::timeout);
      NodeRef n = std::move(todo.back());
      todo.pop_back();
      // A cycle link whose ancestor has gone gives a null node.
      if (!n.node) continue;
      if (cond->matches(*n.node)) {
        // A made node moves into the element; left in `n` it would be freed on return, with the
        // element still pointing at it.
        return pool_->element({n.node, place_.window, place_.generation}, false, std::move(n.made));
      }
      for (std::size_t i = child_count(*n.node); i-- > 0;) todo.push_back(child_at(*n.node, i));
    }
    return Ref<Element>();
  }

 private:
  Result<std::u16string_view> text(PropertyId id) const {
    const std::size_t i = text_index(id);
    if (i >= text_count) [[unlikely]] return std::unexpected(hr::invalid_arg);
    const auto& t = place_.node->texts[i];
    // An unset text reads as an empty view, so a reader cannot tell it from an empty one.
    return t ? std::u16string_view(*t) : std::u16string_view();
  }
  [[gnu::noinline]] void drop_made() { made_.reset(); }
  [[gnu::noinline]] Result<Ref<ElementArray>> children_array(std::size_t n) { return pool_->array(place_, made_, n); }
  // The element refreshed, once the call is counted.
  [[gnu::noinline]] Result<Ref<Element>> refreshed(const SimCacheRequest& req) {
    // An element whose window has gone or shows another tree is refused here, although its cached
    // values can still be read. The caller has already counted the call, so nothing on this way
    // counts it again.
    if (!pool_->available(place_)) return std::unexpected(hr::element_not_available);
    const bool with_children = req.with_children();
    if (with_children) {
      if (place_.node->children_fault) return std::unexpected(*place_.node->children_fault);
      SimUia::Core::count(req.raw ? core_->raw_reads : core_->control_reads);
    }
    // Both elements share the made node, so it does not matter which is released first.
    if (made_) return pool_->element(place_, with_children, made_);
    return pool_->element(place_, with_children);
  }
  [[gnu::noinline]] Result<std::u16string_view> cached_text_eventful(PropertyId id) {
    if (auto f = core_->enter_eventful(Call::CachedText, place_.window)) return std::unexpected(code_of(*f));
    return text(id);
  }

  ElementPool* pool_;
  SimUia::Core* core_;
  Place place_;
  std::shared_ptr<SimNode> made_;
  long refs_ = 0;
  bool children_cached_ = false;

 public:
  SimElement* next_free_ = nullptr;  // the pool's free list
};

class SimArray final : public ElementArray {
 public:
  explicit SimArray(ElementPool* pool) : pool_(pool), core_(&pool->core()) {}
  void reset(const Place& parent, const std::shared_ptr<SimNode>& made, std::size_t count) {
    // The node is stored only when there is one: a recycled array holds none, since release()
    // dropped it.
    reset(parent, count);
    if (made) made_ = made;
  }
  void reset(const Place& parent, std::size_t count) {
    parent_ = parent;
    count_ = count;
    refs_ = 1;
  }
  void add_ref() noexcept override { ++refs_; }
  void release() noexcept override {
    if (--refs_ != 0) return;
    if (made_) [[unlikely]] drop_made();
    pool_->recycle(this);
  }
  Result<std::int32_t> length() override {
    if (auto f = core_->enter(Call::ArrayLength, parent_.window)) return std::unexpected(code_of(*f));
    // Cut off at the largest 32-bit signed number, as a generated count can be larger than the
    // result type.
    return static_cast<std::int32_t>(std::min<std::size_t>(count_, 0x7fff'ffff));
  }
  Result<Ref<Element>> item(std::int32_t index) override {
    auto& c = *core_;
    if (c.eventful.load(std::memory_order_relaxed)) [[unlikely]] return item_eventful(index);
    SimUia::Core::count(c.counts[static_cast<std::size_t>(Call::ArrayItem)]);
    // child() takes a free element without looking, so one must be there before it runs.
    if (!pool_->has_free_element()) [[unlikely]] return child_after_growing(index);
    return child(index);
  }

 private:
  Result<Ref<Element>> child(std::int32_t index) {
    const auto i = static_cast<std::size_t>(index);
    // Negative indexes and those past the fixed count are refused before the parent's list is
    // touched.
    if (index < 0 || i >= count_) [[unlikely]] return std::unexpected(hr::invalid_arg);
    const SimNode& parent = *parent_.node;
    if (i < parent.children.size()) [[likely]] {
      return pool_->free_element({parent.children[i].get(), parent_.window, parent_.generation}, false);
    }
    return made_child(i);
  }
  [[gnu::noinline]] Result<Ref<Element>> child_after_growing(std::int32_t index) {
    pool_->add_free_element();
    return child(index);
  }
  [[gnu::noinline]] Result<Ref<Element>> made_child(std::size_t i) {
    // Generated and chain children are made anew at each read, so asking twice for one index gives
    // two separate nodes. An expired cycle link gives success with an empty Ref.
    NodeRef child = child_at(*parent_.node, i);
    if (!child.node) return Ref<Element>();
    return pool_->element({child.node, parent_.window, parent_.generation}, false, std::move(child.made));
  }
  [[gnu::noinline]] Result<Ref<Element>> item_eventful(std::int32_t index) {
    if (auto f = core_->enter_eventful(Call::ArrayItem, parent_.window)) {
      if (f->kind == Fault::Kind::NullObject) return Ref<Element>();
      return std::unexpected(code_of(*f));
    }
    if (!pool_->has_free_element()) pool_->add_free_element();
    return child(index);
  }
  [[gnu::noinline]] void drop_made() { made_.reset(); }

  ElementPool* pool_;
  SimUia::Core* core_;
  Place parent_;
  std::shared_ptr<SimNode> made_;  // a parent made when read
  std::size_t count_ = 0;          // fixed when the children were cached, as a provider's array is
  long refs_ = 0;

 public:
  SimArray* next_free_ = nullptr;  // the pool's free list
};

// The element is linked in before the pool's reference is given back, since that release may
// delete the pool.
inline void ElementPool::recycle(SimElement* e) {
  count_live(-1);
  e->next_free_ = free_elements_;
  free_elements_ = e;
  release();
}

// Arrays are not part of the live count; elements and cached subtrees are.
inline void ElementPool::recycle(SimArray* a) {
  a->next_free_ = free_arrays_;
  free_arrays_ = a;
  release();
}

// Takes the head of the list without a test, so has_free_element() must be true. The added
// reference keeps the pool alive while the element is out.
inline SimElement* ElementPool::take_element() {
  SimElement* e = free_elements_;
  free_elements_ = e->next_free_;
  add_ref();
  count_live(1);
  return e;
}

// The vector owns the element, and the free list links it by a bare pointer. Elements go back to
// the list and not to the heap, so the pool keeps as many as were ever out at once until it is
// destroyed.
void ElementPool::add_free_element() {
  made_elements_.push_back(std::make_unique<SimElement>(this));
  SimElement* e = made_elements_.back().get();
  e->next_free_ = free_elements_;
  free_elements_ = e;
}

inline Ref<Element> ElementPool::free_element(const Place& place, bool children_cached) {
  SimElement* e = take_element();
  e->reset(place, children_cached);
  return Ref<Element>::adopt(e);
}

SimArray* ElementPool::new_array() {
  made_arrays_.push_back(std::make_unique<SimArray>(this));
  return made_arrays_.back().get();
}

Ref<Element> ElementPool::element(const Place& place, bool children_cached) {
  if (!has_free_element()) add_free_element();
  return free_element(place, children_cached);
}

Ref<Element> ElementPool::element(const Place& place, bool children_cached, std::shared_ptr<SimNode> made) {
  if (!has_free_element()) add_free_element();
  SimElement* e = take_element();
  e->reset(place, children_cached);
  // A null node is fine here: an element of a declared child then simply holds nothing.
  e->hold(std::move(made));
  return Ref<Element>::adopt(e);
}

inline Ref<ElementArray> ElementPool::array(const Place& parent, const std::shared_ptr<SimNode>& made, std::size_t count) {
  SimArray* a = free_arrays_;
  if (a) [[likely]] {
    free_arrays_ = a->next_free_;
  } else {
    a = new_array();
  }
  a->reset(parent, made, count);
  add_ref();
  return Ref<ElementArray>::adopt(a);
}

// has_free_array() must be true, as the list is not tested. No made node is passed because this
// way serves parents that live in a window's tree.
inline Ref<ElementArray> ElementPool::free_array(const Place& parent, std::size_t count) {
  SimArray* a = free_arrays_;
  free_arrays_ = a->next_free_;
  a->reset(parent, count);
  add_ref();
  return Ref<ElementArray>::adopt(a);
}

// The subtree as a provider caches it in one go: the nodes in pre-order, with made children
// held as long as the list, and each list's room kept for the next request.
class SimSubtree final : public CachedSubtree {
 public:
  explicit SimSubtree(ElementPool* pool) : pool_(pool) {}

  void add_ref() noexcept override { ++refs_; }
  void release() noexcept override {
    if (--refs_ != 0) return;
    if (!made_.empty()) [[unlikely]] made_.clear();
    pool_->recycle(this);
  }
  Result<Ref<Element>> element(std::uint32_t index) override {
    if (index >= count_) return std::unexpected(hr::invalid_arg);
    // The element is given the window and generation the list was filled under, so it becomes
    // unavailable when that tree is replaced, even if it is asked for later.
    const Place place{sources_[index], window_, generation_};
    // Made nodes are appended while indexes rise, so the list is already sorted for this search.
    auto made = std::lower_bound(made_.begin(), made_.end(), index,
                                 [](const auto& m, std::uint32_t i) { return m.first < i; });
    // The element gets its own share of the node and can outlive the list.
    if (made != made_.end() && made->first == index) return pool_->element(place, true, made->second);
    return pool_->element(place, true);
  }

  // Lists the subtree of `root`; the code of the failure when it cannot. The lists keep their
  // room from one request to the next, sized ahead, so that an element costs a few stores.
  std::optional<Hresult> fill(const Place& root, const std::shared_ptr<SimNode>& made, std::uint32_t most) {
    window_ = root.window;
    generation_ = root.generation;
    // Only the count goes back to 0; the vectors keep their size, and entries past the count are
    // leftovers of an earlier fill.
    count_ = 0;
    made_.clear();
    open_.clear();
    if (most == 0) return hr::timeout;
    if (!add(root.node, made)) return fault_;
    while (!open_.empty()) {
      // The open parents form the stack of a depth-first walk, so a long chain grows this vector
      // and not the call stack.
      Open& o = open_.back();
      if (o.next == o.count) {
        // `end` is one past the last descendant. For a root with children A and B, and A1 below A,
        // the order is root 0, A 1, A1 2, B 3; A closes with 3 entries listed and gets end 3, and
        // the root closes with end 4.
        nodes_[o.at].end = count_;
        open_.pop_back();
        continue;
      }
      const SimNode& parent = *sources_[o.at];
      // The position moves on before add() runs, because add() may push onto open_ and leave `o`
      // dangling.
      const std::size_t i = o.next++;
      // With a limit of 4, a tree of 4 nodes fits and a fifth node gives the time-out. A cycle
      // link is followed like any child, so this limit is what ends it.
      if (count_ >= most) [[unlikely]] return hr::timeout;
      if (i < parent.children.size()) [[likely]] {
        if (i + prefetch_ahead < parent.children.size()) prefetch(parent.children[i + prefetch_ahead].get());
        if (!add(parent.children[i].get(), nullptr)) return fault_;
        continue;
      }
      NodeRef child = child_at(parent, i);
      if (child.node && !add(child.node, child.made)) return fault_;
    }
    return std::nullopt;
  }
  // The span lasts until this list is filled again, so hold the list while reading it. The texts
  // in it point into the nodes.
  std::span<const CachedNode> nodes() override { return {nodes_.data(), count_}; }
  std::size_t size() const { return count_; }

  SimSubtree* next_free_ = nullptr;  // the pool's free list
  long refs_ = 0;

 private:
  struct Open {
    std::uint32_t at;
    std::size_t next;
    std::size_t count;
  };

  // The room goes 64, 128, 256 and on. Both lists grow together, as one index serves both, and
  // references into them are void afterwards, which is why add() takes its own after this call.
  [[gnu::noinline]] void grow() {
    const std::size_t n = std::max<std::size_t>(64, nodes_.size() * 2);
    nodes_.resize(n);
    sources_.resize(n);
  }

  [[gnu::always_inline]] bool add(const SimNode* n, const std::shared_ptr<SimNode>& made) {
    const SimNode& node = *n;
    // Every element's children are cached with it: a provider that fails them fails the request.
    if (node.children_fault) [[unlikely]] {
      fault_ = *node.children_fault;
      return false;
    }
    const std::uint32_t at = count_;
    if (at == nodes_.size()) [[unlikely]] grow();
    ++count_;
    CachedNode& c = nodes_[at];
    c.control_type = node.control_type;
    // Already right for a leaf; a node with children gets its final end when fill() closes it.
    c.end = at + 1;
    for (std::size_t t = 0; t < text_count; ++t) {
      c.texts[t] = node.texts[t] ? std::u16string_view(*node.texts[t]) : std::u16string_view();
    }
    sources_[at] = n;
    // sources_ holds a bare pointer, so a made node needs this share to stay alive while its own
    // children are listed.
    if (made) [[unlikely]] made_.emplace_back(at, made);
    if (const std::size_t count = child_count(node)) {
      open_.push_back({at, 0, count});
      // Starts off the first four children; after that, fill() asks for the one four ahead. With 6
      // children, 0 to 3 are asked for here, then 4 when child 0 is read and 5 when child 1 is.
      const std::size_t first = std::min(node.children.size(), prefetch_ahead);
      for (std::size_t k = 0; k < first; ++k) prefetch(node.children[k].get());
    }
    return true;
  }

  // Nodes lie apart in the heap and each read touches most of one: asked for a few siblings
  // ahead, their loads overlap instead of waiting one after another.
  static constexpr std::size_t prefetch_ahead = 4;
  [[gnu::always_inline]] static void prefetch(const SimNode* n) {
    const char* p = reinterpret_cast<const char*>(n);
    for (std::size_t off = 0; off < sizeof(SimNode); off += 64) __builtin_prefetch(p + off);
  }

  ElementPool* pool_;
  WindowHandle window_ = 0;
  std::uint64_t generation_ = 0;
  Hresult fault_ = hr::fail;
  std::uint32_t count_ = 0;  // entries in use; the lists' sizes are their room
  std::vector<CachedNode> nodes_;
  std::vector<const SimNode*> sources_;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<SimNode>>> made_;  // by index
  std::vector<Open> open_;
};

// A cached subtree counts as one live element, however many nodes it lists.
inline void ElementPool::recycle(SimSubtree* t) {
  count_live(-1);
  t->next_free_ = free_subtrees_;
  free_subtrees_ = t;
  release();
}

SimSubtree* ElementPool::take_subtree() {
  SimSubtree* t = free_subtrees_;
  if (t) {
    free_subtrees_ = t->next_free_;
  } else {
    // The vector keeps ownership for the pool's lifetime; releasing a list just puts it back on
    // the free chain with its room.
    made_subtrees_.push_back(std::make_unique<SimSubtree>(this));
    t = made_subtrees_.back().get();
  }
  t->refs_ = 1;
  add_ref();
  count_live(1);
  return t;
}

// Lists the whole subtree in one call, where reading element by element would take several calls
// for each. The scope must be exactly Subtree, and more than `most` nodes give a time-out instead
// of a partial list.
Result<Ref<CachedSubtree>> SimElement::build_cached_subtree(const CacheRequest& request, std::uint32_t most) {
  const auto& req = static_cast<const SimCacheRequest&>(request);
  auto& c = *core_;
  const bool eventful = c.eventful.load(std::memory_order_relaxed);
  if (eventful) {
    if (auto f = c.enter_eventful(Call::BuildCachedSubtree, place_.window)) {
      if (f->kind == Fault::Kind::NullObject) return Ref<CachedSubtree>();
      return std::unexpected(code_of(*f));
    }
  } else {
    SimUia::Core::count(c.counts[static_cast<std::size_t>(Call::BuildCachedSubtree)]);
  }
  if (req.scope != TreeScope::Subtree) return std::unexpected(hr::invalid_arg);
  if (!pool_->available(place_)) return std::unexpected(hr::element_not_available);
  // Adopted before it is filled, so that a failed fill gives the list back to the pool on return.
  Ref<SimSubtree> t = Ref<SimSubtree>::adopt(pool_->take_subtree());
  if (auto failed = t->fill(place_, made_, most)) return std::unexpected(*failed);
  const auto n = static_cast<int>(t->size());
  // The counter goes up by the number of nodes, as if each had been read alone. A failed fill adds
  // nothing.
  auto& reads = req.raw ? c.raw_reads : c.control_reads;
  reads.store(reads.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  if (eventful) {
    // The provider's work for every element after the first, which the call itself was charged.
    std::lock_guard lk(c.m);
    // With a cost of 100 us and 50 nodes, the call itself paid 100 us and this adds 4,900 us, 5 ms
    // in all. Changes that fall due are applied after the listing, so the caller may hold a list
    // of a tree just replaced.
    c.add_offset(c.cost * (n - 1));
    c.apply_changes();
  }
  return Ref<CachedSubtree>(std::move(t));
}

ElementPool::~ElementPool() {
  // Takes the lock, so the last handle of a pool must not be released by code that holds it. The
  // guard is gone before core_ drops its share of the core.
  std::lock_guard lk(core_->m);
  std::erase(core_->pools, this);
}

class SimAutomation final : public Automation {
 public:
  // core_ is declared first and so is copied before the argument is moved into the pool.
  explicit SimAutomation(std::shared_ptr<SimUia::Core> core) : core_(core), pool_(new ElementPool(std::move(core))) {}
  // Gives back one reference only; elements still held keep the pool alive past the automation
  // object.
  ~SimAutomation() override { pool_->release(); }
  SimAutomation(const SimAutomation&) = delete;
  SimAutomation& operator=(const SimAutomation&) = delete;

  Hresult set_connection_timeout(std::chrono::milliseconds) override {
    if (auto f = core_->enter(Call::ConnectionTimeout)) return code_of(*f);
    return hr::ok;
  }
  Hresult set_transaction_timeout(std::chrono::milliseconds t) override {
    // The list of time-outs needs the lock, so the call enters with it held instead of through
    // enter(), which could lock again. A value refused by a fault is not recorded.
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
  Result<Ref<Element>> element_from_handle_build_cache(WindowHandle window, const CacheRequest& request) override {
    const auto& req = static_cast<const SimCacheRequest&>(request);
    // Held to the end, so that the tree and the generation put into the element belong together.
    // pool_->element takes no lock, which makes the call possible here.
    std::lock_guard lk(core_->m);
    if (auto f = core_->enter_locked(Call::ElementFromHandle, window)) {
      if (f->kind == Fault::Kind::NullObject) return Ref<Element>();
      return std::unexpected(code_of(*f));
    }
    auto* s = core_->find(window);
    // A window without a tree is answered like a window that does not exist.
    if (!s || !s->w.tree) return std::unexpected(hr::element_not_available);
    if (req.with_children()) {
      if (s->w.tree->children_fault) return std::unexpected(*s->w.tree->children_fault);
      SimUia::Core::count(req.raw ? core_->raw_reads : core_->control_reads);
    }
    return pool_->element({s->w.tree.get(), window, s->generation}, req.with_children());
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
  // Both views are conditions that match any node; they differ in the mark that set_tree_filter
  // looks for.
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
  ElementPool* pool_;
};

}  // namespace

long SimUia::Core::live_elements() const {
  // The lock also keeps a pool from being destroyed while its count is read.
  std::lock_guard lk(m);
  long n = 0;
  for (const ElementPool* p : pools) n += p->live();
  return n;
}

Hresult SimCacheRequest::add_property(PropertyId id) {
  if (auto f = core->enter(Call::AddProperty)) return code_of(*f);
  properties.push_back(id);
  return hr::ok;
}

Hresult SimCacheRequest::set_tree_filter(std::shared_ptr<Condition> condition) {
  if (auto f = core->enter(Call::SetTreeFilter)) return code_of(*f);
  const auto* c = dynamic_cast<const SimCondition*>(condition.get());
  // Only the raw view condition itself is recognised. The same condition wrapped in an And or Or
  // has another kind, and its reads count as control view reads.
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
  // Moves the layout on so that pools check again.
  ++core_->layout;
}
void SimUia::remove_window(WindowHandle h) {
  std::lock_guard lk(core_->m);
  core_->erase_window(h);
}
// A null root leaves the window standing without a tree, unlike a timed change with a null root,
// which removes the window. An unknown handle is ignored.
void SimUia::set_tree(WindowHandle h, std::shared_ptr<SimNode> root) {
  std::lock_guard lk(core_->m);
  if (auto* s = core_->find(h)) core_->replace_tree(*s, std::move(root));
}
void SimUia::change_tree_at(MonoTime at, WindowHandle h, std::shared_ptr<SimNode> root) {
  std::lock_guard lk(core_->m);
  core_->changes.push_back({at, h, std::move(root)});
  core_->changes_sorted = false;
  // Must come before apply_changes, which returns early when nothing is due and would leave the
  // flag unset for the waiting change. A change already due is applied at once.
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
// Changes passed over by the step are applied in order of time before this returns.
void SimUia::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(core_->m);
  core_->add_offset(d);
  core_->apply_changes();
}
void SimUia::set_call_cost(std::chrono::nanoseconds d) {
  std::lock_guard lk(core_->m);
  core_->cost = d;
  // A cost above zero sends calls through the lock; going back to zero frees them again if no
  // fault or change remains.
  core_->update_eventful();
}
MonoTime SimUia::start() const {
  std::lock_guard lk(core_->m);
  return core_->start();
}
// Moves the clock to the steady clock's present and shifts the waiting changes along: one due 5 s
// after the simulated time comes 5 s after this call. A second call does nothing, so changes are
// not shifted twice.
void SimUia::run_in_real_time() {
  std::lock_guard lk(core_->m);
  if (core_->real_time.load()) return;
  const MonoTime was = core_->now_locked();
  const MonoTime start = std::chrono::steady_clock::now();
  core_->start_rep.store(start.time_since_epoch().count());
  core_->offset_rep.store(0);
  core_->real_time.store(true);
  core_->plain_clock.store(false);
  for (auto& c : core_->changes) c.at = start + (c.at - was);
}
void SimUia::set_fault(Call call, Fault fault) {
  std::lock_guard lk(core_->m);
  // Faults for one call queue up: a later one gets its turn when the earlier ones are used up or
  // belong to another window.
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
  return core_->raw_reads.load();
}
int SimUia::control_view_children_reads() const {
  std::lock_guard lk(core_->m);
  return core_->control_reads.load();
}
// Takes no lock here, because the core's function takes it.
long SimUia::live_elements() const { return core_->live_elements(); }

Hresult SimUia::com_initialize_multithreaded() {
  std::lock_guard lk(core_->m);
  // An initialization refused by a fault is not counted, so the two COM counters can be compared.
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
// Handles are copied under the lock and visited without it, so the visitor may call back into the
// simulation. A fault other than a time-out returns before any visit; a time-out visits half,
// rounded down, such as 2 of 5, and then returns its code.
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
// Charges the cost and applies due changes, but is not counted and meets no scripted fault. A
// foreground window that has been removed gives 0.
WindowHandle SimUia::foreground_window() {
  std::lock_guard lk(core_->m);
  core_->add_offset(core_->cost);
  core_->apply_changes();
  return core_->find(core_->foreground) ? core_->foreground : 0;
}
// This and the window queries after it cost nothing, are not counted and apply no changes: they
// answer from the state the last call left.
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
  // Without a window or room, `out` keeps what it held and the length is 0.
  if (!s || room <= 0) return 0;
  // Windows writes at most room - 1 units and a terminating NUL.
  out = s->w.title.substr(0, static_cast<std::size_t>(room - 1));
  return static_cast<std::int32_t>(out.size());
}
std::int32_t SimUia::class_name(WindowHandle window, std::u16string& out, std::int32_t room) {
  std::lock_guard lk(core_->m);
  auto* s = core_->find(window);
  if (!s || room <= 0) return 0;
  // The same limit as for the title: "Button" with room for 4 gives "But" and returns 3.
  out = s->w.class_name.substr(0, static_cast<std::size_t>(room - 1));
  return static_cast<std::int32_t>(out.size());
}
MonoTime SimUia::now() {
  // Readers ask before every element; with no change to come there is nothing to apply.
  if (core_->plain_clock.load(std::memory_order_relaxed)) [[likely]] {
    return MonoTime(MonoTime::duration(core_->plain_now_rep.load(std::memory_order_relaxed)));
  }
  // Reached in real time with nothing scripted. No lock is needed, as the time comes from atomics
  // and the steady clock.
  if (!core_->eventful.load(std::memory_order_relaxed)) return core_->now_locked();
  return core_->now_eventful();
}

}  // namespace vornu::platform::uia::sim

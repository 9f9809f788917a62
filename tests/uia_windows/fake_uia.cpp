/*
 * Stands in for the UI Automation COM interfaces of Windows, with trees of SimNode in place of
 * real windows. An automation object makes conditions and cache requests and turns a window handle
 * into an element; from there elements lead to child arrays, value patterns, refreshed copies and
 * search results, all read from the nodes. The objects share one FakeState, which holds the
 * windows, the call counts and the script of faults and changes. A scripted call goes through
 * FakeState::enter before its own work, so a fault or a tree change acts within the call it is due
 * at. A window has to be shown before an element can be had from it.
 */
#include "fake_uia.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "core/base/text.hpp"

namespace vornu::testing {

namespace com = platform::uia::windows::com;
using com::IUIAutomation;
using com::IUIAutomation2;
using com::IUIAutomationCacheRequest;
using com::IUIAutomationCondition;
using com::IUIAutomationElement;
using com::IUIAutomationElementArray;
using com::IUIAutomationValuePattern;
using platform::uia::WindowHandle;
using platform::uia::sim::SimNode;

constexpr HRESULT element_gone = static_cast<HRESULT>(0x8004'0201);  // UIA_E_ELEMENTNOTAVAILABLE
constexpr HRESULT timed_out = static_cast<HRESULT>(0x8013'1505);     // UIA_E_TIMEOUT

namespace {
// Named ahead because FakeState keeps pointers to spare elements and arrays, while their full
// types need FakeState first.
struct FakeElement;
struct FakeArray;
}  // namespace

// Owned by the FakeUia and by every object handed out: it goes with the last of them.
struct FakeState {
  struct Window {
    std::shared_ptr<SimNode> tree;
    // Goes up by one at each show. An element remembers the value it was made under: one made at 1
    // can no longer be refreshed once its window stands at 2.
    std::uint64_t generation = 0;
  };
  // A failure for one kind of call: `after` calls pass first, then `times` calls get `code`; a
  // negative `times` never runs out. With after 1 and times 2, the first call passes, the second
  // and third fail, the fourth passes.
  struct Fault {
    HRESULT code;
    int after;
    int times;
  };
  // A tree swap tied to a kind of call. With after 2, two such calls still see the old tree and
  // the third already works on the new one, because enter runs before the call's own work.
  struct Change {
    FakeCall call;
    int after;
    WindowHandle window;
    std::shared_ptr<SimNode> tree;
  };
  std::map<WindowHandle, Window> windows;
  // Trees no window shows any more: elements handed out still point into them.
  std::vector<std::shared_ptr<SimNode>> retired;
  // One list per kind of call, indexed by the value of FakeCall, as counts is.
  std::array<std::vector<Fault>, fake_call_count> faults;
  std::array<int, fake_call_count> counts{};
  std::vector<Change> changes;
  std::vector<DWORD> transaction_timeouts;
  // Objects in use. A spare is not among them: it was taken off when it was given back and is
  // added again when it is reused.
  long live = 0;
  long add_refs = 0;
  long releases = 0;
  long stale_calls = 0;
  bool orphaned = false;  // the FakeUia is gone
  bool scripted = false;  // faults or changes were asked for
  // Elements and arrays given back, for the next ones: the reader takes thousands a tick, and
  // the fake should cost little beside the backend it serves.
  std::vector<FakeElement*> spare_elements;
  std::vector<FakeArray*> spare_arrays;

  FakeState() = default;
  FakeState(const FakeState&) = delete;
  FakeState& operator=(const FakeState&) = delete;
  ~FakeState();
  // Runs as the deleter of FakeUia's pointer. With objects still out, the state stays and the last
  // gone() deletes it.
  void orphan() {
    orphaned = true;
    if (live == 0) delete this;
  }
  // An object handed out is gone (or back with the spares).
  void gone() {
    if (--live == 0 && orphaned) delete this;
  }

  // Puts a tree in a window, or takes the window away when the tree is null. The old tree moves to
  // `retired` instead of being freed, since elements hold plain pointers to its nodes.
  void show(WindowHandle w, std::shared_ptr<SimNode> tree) {
    Window& win = windows[w];
    if (win.tree) retired.push_back(std::move(win.tree));
    win.tree = std::move(tree);
    ++win.generation;
    if (!win.tree) windows.erase(w);
  }
  // True only while the window still shows the very tree the element came from; a window taken
  // away fails the lookup.
  bool available(WindowHandle w, std::uint64_t generation) const {
    auto it = windows.find(w);
    return it != windows.end() && it->second.generation == generation;
  }
  // Counts the call, makes a change that is due, and gives the code of a fault that hits it.
  HRESULT enter(FakeCall call) {
    const auto i = static_cast<std::size_t>(call);
    ++counts[i];
    // Most calls meet no script: they cost a count.
    if (!scripted) [[likely]] return S_OK;
    return scripted_enter(call, i);
  }
  // Runs the changes before the faults, so one call can both swap a tree and fail. Kept out of
  // line so that enter stays small for calls without a script.
  [[gnu::noinline]] HRESULT scripted_enter(FakeCall call, std::size_t i) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it->call != call) continue;
      // Counts this call off a change that is not due yet. The test reads the value before the
      // decrement, so a change with after 0 is due at once.
      if (it->after-- > 0) continue;
      // Moved out first, because the erase destroys the entry and the tree must outlive it.
      Change c = std::move(*it);
      changes.erase(it);
      show(c.window, std::move(c.tree));
      // At most one change per call. The erase has made `it` invalid, and changes further down the
      // list do not count this call: two with after 0 for the same kind happen on two successive
      // calls.
      break;
    }
    // Each fault passed on the way counts the call down for itself. The first that is due ends the
    // loop, so those behind it do not see this call. Spent ones stay in the list with times 0 and
    // are skipped.
    for (auto& f : faults[i]) {
      if (f.after > 0) {
        --f.after;
        continue;
      }
      if (f.times == 0) continue;
      if (f.times > 0) --f.times;
      return f.code;
    }
    return S_OK;
  }
};

namespace {

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// What every fake object carries after its interface: its count and the shared state.
struct Counted {
  long refs = 1;
  // A plain pointer is enough: while this object is live, the state cannot be deleted.
  FakeState* state;
  explicit Counted(FakeState* s) : state(s) { ++state->live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  // Reached only by objects that are really deleted. Elements and arrays at their last release go
  // to the spares instead, and recycle calls gone() for them.
  ~Counted() { state->gone(); }
  // A call on an object whose last reference was given back: counted, as the test of the caller.
  FakeState& checked() {
    if (refs <= 0) ++state->stale_calls;
    return *state;
  }
};

// An object at its last release: gone, or back with the spares where it has some.
template <class Self>
void recycle(Self* self) {
  delete self;
}
// These two have to be declared before release_of is instantiated for elements and arrays;
// otherwise the general template, which deletes, would be chosen.
template <>
void recycle(FakeElement* self);
template <>
void recycle(FakeArray* self);

// The cast from interface to object holds because the interface is the first member of each fake
// object.
template <class Self, class Iface>
ULONG STDMETHODCALLTYPE add_ref_of(Iface* p) {
  auto* self = reinterpret_cast<Self*>(p);
  ++self->counted.checked().add_refs;
  return static_cast<ULONG>(++self->counted.refs);
}
// Every release is counted, even one too many. An object already at zero stays at zero and returns
// 0, so it cannot be recycled twice. The remaining count is kept in a local because recycle may
// delete the object.
template <class Self, class Iface>
ULONG STDMETHODCALLTYPE release_of(Iface* p) {
  auto* self = reinterpret_cast<Self*>(p);
  ++self->counted.checked().releases;
  if (self->counted.refs <= 0) return 0;
  const long left = --self->counted.refs;
  if (left == 0) recycle(self);
  return static_cast<ULONG>(left);
}
// Knows IUnknown and the object's own interface only. Success takes a reference, which the caller
// has to give back; failure leaves a null in `out`.
template <class Self, class Iface>
HRESULT STDMETHODCALLTYPE query_of(Iface* p, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (same_guid(iid, com::iid_iunknown) || same_guid(iid, Self::iid)) {
    add_ref_of<Self>(p);
    *out = p;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
template <class Vtbl, class Self, class Iface>
void fill_iunknown(Vtbl& v) {
  v.QueryInterface = &query_of<Self, Iface>;
  v.AddRef = &add_ref_of<Self, Iface>;
  v.Release = &release_of<Self, Iface>;
}

// The length is passed along, so embedded zeros survive and an empty text still gives an allocated
// string of length 0. Null therefore means that the allocation failed, and callers turn it into
// E_OUTOFMEMORY. The receiver frees the string.
BSTR bstr_of(std::u16string_view s) {
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), static_cast<UINT>(s.size()));
}

// ---- conditions

struct FakeCondition {
  static constexpr const GUID& iid = com::iid_iuiautomationcondition;
  enum class Kind : std::uint8_t { True, Property, Or, And };
  IUIAutomationCondition com_;  // first, as in every fake object: the interface pointer is the object's
  Counted counted;
  Kind kind = Kind::True;
  int property = 0;
  // An int when made from VT_I4, a text when made from VT_BSTR. A kind that does not fit the
  // property is accepted at creation and then matches nothing.
  std::variant<int, std::u16string> value;
  bool ignore_case = false;
  std::vector<IUIAutomationCondition*> parts;  // one reference each

  explicit FakeCondition(FakeState* s);
  ~FakeCondition() {
    for (auto* p : parts) com::release(p);
  }
  // Tells the fake's own conditions by the address of their table. Null or an object with another
  // table gives null, which callers answer with E_INVALIDARG.
  static FakeCondition* of(IUIAutomationCondition* c);
  // Judges the node alone, not its children or its window. Or stops at the first part that
  // matches, And at the first that does not.
  bool matches(const SimNode& n) const {
    switch (kind) {
      case Kind::True: return true;
      case Kind::Property: {
        using platform::uia::PropertyId;
        if (property == static_cast<int>(PropertyId::ControlType)) {
          const int* v = std::get_if<int>(&value);
          return v && *v == n.control_type;
        }
        const auto* v = std::get_if<std::u16string>(&value);
        // The stand-in's texts are in the order of subtree_text_properties.
        const auto& ids = platform::uia::subtree_text_properties;
        // The position in the list of properties is also the position in `texts`: the second
        // property listed gives index 1. A property not listed gives ids.size(), which the next
        // test refuses.
        const auto index = static_cast<std::size_t>(
            std::find(ids.begin(), ids.end(), static_cast<PropertyId>(property)) - ids.begin());
        // A text the node does not have matches nothing, not even a condition for an empty string.
        if (!v || index >= ids.size() || !n.texts[index]) return false;
        const auto& t = *n.texts[index];
        if (!ignore_case) return t == *v;
        // Both sides take the same conversion and lowering, so neither the node's spelling nor the
        // condition's matters for the letters that are lowered.
        return text::ascii_lower(text::utf16_to_utf8_lossy(t)) == text::ascii_lower(text::utf16_to_utf8_lossy(*v));
      }
      case Kind::Or:
        return std::any_of(parts.begin(), parts.end(), [&](auto* p) { return of(p) && of(p)->matches(n); });
      case Kind::And:
        return std::all_of(parts.begin(), parts.end(), [&](auto* p) { return of(p) && of(p)->matches(n); });
    }
    return false;
  }
};

// One table for all conditions, which also serves as their mark in FakeCondition::of. The
// constructor is defined below it because it stores the table's address.
const com::IUIAutomationConditionVtbl condition_vtbl = [] {
  com::IUIAutomationConditionVtbl v{};
  fill_iunknown<com::IUIAutomationConditionVtbl, FakeCondition, IUIAutomationCondition>(v);
  return v;
}();

FakeCondition::FakeCondition(FakeState* s) : com_{&condition_vtbl}, counted(s) {}
FakeCondition* FakeCondition::of(IUIAutomationCondition* c) {
  if (!c || c->lpVtbl != &condition_vtbl) return nullptr;
  return reinterpret_cast<FakeCondition*>(c);
}

// ---- cache requests

struct FakeCacheRequest {
  static constexpr const GUID& iid = com::iid_iuiautomationcacherequest;
  IUIAutomationCacheRequest com_;
  Counted counted;
  std::vector<int> properties;
  // Bit flags, of which depth() reads 2 and 4. The default of 1 has neither, so a new request
  // caches nothing below the element.
  int scope = 1;
  // Holds one reference of its own while set.
  IUIAutomationCondition* filter = nullptr;

  explicit FakeCacheRequest(FakeState* s);
  ~FakeCacheRequest() {
    if (filter) com::release(filter);
  }
  static FakeCacheRequest* of(IUIAutomationCacheRequest* r);
  // How much below an element a request caches: 0 nothing, 1 its children, 2 all.
  int depth() const { return (scope & 4) ? 2 : (scope & 2) ? 1 : 0; }
};

const com::IUIAutomationCacheRequestVtbl cache_request_vtbl = [] {
  com::IUIAutomationCacheRequestVtbl v{};
  fill_iunknown<com::IUIAutomationCacheRequestVtbl, FakeCacheRequest, IUIAutomationCacheRequest>(v);
  // As in the other calls here, enter comes before any change to the object, so a scripted fault
  // leaves the request as it was.
  v.AddProperty = [](IUIAutomationCacheRequest* p, com::PROPERTYID id) -> HRESULT {
    auto* self = reinterpret_cast<FakeCacheRequest*>(p);
    if (HRESULT h = self->counted.checked().enter(FakeCall::AddProperty); FAILED(h)) return h;
    self->properties.push_back(id);
    return S_OK;
  };
  v.put_TreeScope = [](IUIAutomationCacheRequest* p, com::TreeScope scope) -> HRESULT {
    auto* self = reinterpret_cast<FakeCacheRequest*>(p);
    if (HRESULT h = self->counted.checked().enter(FakeCall::PutTreeScope); FAILED(h)) return h;
    if (scope == 0) return E_INVALIDARG;
    self->scope = scope;
    return S_OK;
  };
  v.put_TreeFilter = [](IUIAutomationCacheRequest* p, IUIAutomationCondition* c) -> HRESULT {
    auto* self = reinterpret_cast<FakeCacheRequest*>(p);
    if (HRESULT h = self->counted.checked().enter(FakeCall::PutTreeFilter); FAILED(h)) return h;
    if (!FakeCondition::of(c)) return E_INVALIDARG;
    // The new reference is taken before the old one is dropped. Setting the same condition twice
    // could otherwise free it in between.
    com::add_ref(c);
    if (self->filter) com::release(self->filter);
    self->filter = c;
    return S_OK;
  };
  return v;
}();

FakeCacheRequest::FakeCacheRequest(FakeState* s) : com_{&cache_request_vtbl}, counted(s) {}
FakeCacheRequest* FakeCacheRequest::of(IUIAutomationCacheRequest* r) {
  if (!r || r->lpVtbl != &cache_request_vtbl) return nullptr;
  return reinterpret_cast<FakeCacheRequest*>(r);
}

// ---- elements

// A node of a window's tree in one generation, or one made when read (held here).
struct Place {
  const SimNode* node = nullptr;
  std::shared_ptr<SimNode> made;
  WindowHandle window = 0;
  std::uint64_t generation = 0;
};

// Has to agree with the order in child_at. A node with 2 declared children, 3 generated ones, a
// chain depth of 4 and no cycle has 2 + 3 + 1 = 6.
std::size_t child_count(const SimNode& n) {
  return n.children.size() + n.generated_children + (n.chain_depth > 0 ? 1 : 0) + (n.cycle_child.expired() ? 0 : 1);
}

// The children a provider lists: the declared ones, then the generated ones, the chain link
// and the cycle link, each made when read.
Place child_at(const Place& parent, std::size_t i) {
  const SimNode& n = *parent.node;
  Place p{nullptr, nullptr, parent.window, parent.generation};
  if (i < n.children.size()) {
    p.node = n.children[i].get();
    return p;
  }
  i -= n.children.size();
  if (i < n.generated_children) {
    p.made = SimNode::make(50020, "item " + std::to_string(i));
  } else if (n.chain_depth > 0 && i == n.generated_children) {
    p.made = SimNode::make(50033);
    // One less at each level, so a chain ends: the node that reaches 0 has no link below it.
    p.made->chain_depth = n.chain_depth - 1;
  } else {
    // Leads to a node that exists elsewhere, so a walk along it need not end. The result is null
    // if that node is gone, which callers have to check.
    p.node = n.cycle_child.lock().get();
    return p;
  }
  p.node = p.made.get();
  return p;
}

// Declared ahead because the array's GetElement makes elements before FakeElement is defined. Each
// of these three returns an object with one reference, owned by the caller.
IUIAutomationElement* new_element(FakeState* s, Place place, int cached_depth);
IUIAutomationElement* new_element(FakeState* s, const SimNode* node, WindowHandle window, std::uint64_t generation,
                                  int cached_depth);
IUIAutomationElementArray* new_array(FakeState* s, const Place& parent, std::size_t n, int child_depth);

// Holds the parent's place and a count, not the children: an element is made at each GetElement.
// Its copy of the place keeps a made parent node alive after the parent element is released.
struct FakeArray {
  static constexpr const GUID& iid = com::iid_iuiautomationelementarray;
  IUIAutomationElementArray com_;
  Counted counted;
  Place parent;
  std::size_t count = 0;
  // The cached depth its elements get: 2 when the whole subtree was cached, 0 when only the
  // children were.
  int child_depth = 0;
  FakeArray(FakeState* s, Place p, std::size_t n, int depth);
};

const com::IUIAutomationElementArrayVtbl array_vtbl = [] {
  com::IUIAutomationElementArrayVtbl v{};
  fill_iunknown<com::IUIAutomationElementArrayVtbl, FakeArray, IUIAutomationElementArray>(v);
  v.get_Length = [](IUIAutomationElementArray* p, int* out) -> HRESULT {
    auto* self = reinterpret_cast<FakeArray*>(p);
    if (HRESULT h = self->counted.checked().enter(FakeCall::ArrayLength); FAILED(h)) return h;
    *out = static_cast<int>(std::min<std::size_t>(self->count, 0x7fff'ffff));
    return S_OK;
  };
  v.GetElement = [](IUIAutomationElementArray* p, int index, IUIAutomationElement** out) -> HRESULT {
    auto* self = reinterpret_cast<FakeArray*>(p);
    *out = nullptr;
    if (HRESULT h = self->counted.checked().enter(FakeCall::ArrayItem); FAILED(h)) return h;
    if (index < 0 || std::size_t(index) >= self->count) return E_INVALIDARG;
    const Place& parent = self->parent;
    // The short way for declared children: no Place is built, so no shared pointer is touched. The
    // index needs no shift, as declared children come first.
    if (std::size_t(index) < parent.node->children.size()) {
      *out = new_element(self->counted.state, parent.node->children[std::size_t(index)].get(), parent.window,
                         parent.generation, self->child_depth);
      return S_OK;
    }
    // Made anew at each read: asking twice for the same generated child gives two separate nodes
    // with the same contents.
    Place child = child_at(parent, std::size_t(index));
    // The target of the cycle link is gone: success with a null element, so a caller has to test
    // the pointer as well as the code.
    if (!child.node) return S_OK;
    *out = new_element(self->counted.state, std::move(child), self->child_depth);
    return S_OK;
  };
  return v;
}();

FakeArray::FakeArray(FakeState* s, Place p, std::size_t n, int depth)
    : com_{&array_vtbl}, counted(s), parent(std::move(p)), count(n), child_depth(depth) {}

// Carries its own copy of the value, taken when the pattern was asked for, and so does not depend
// on the node afterwards.
struct FakeValuePattern {
  static constexpr const GUID& iid = com::iid_iuiautomationvaluepattern;
  IUIAutomationValuePattern com_;
  Counted counted;
  std::u16string value;
  FakeValuePattern(FakeState* s, std::u16string v);
};

const com::IUIAutomationValuePatternVtbl value_vtbl = [] {
  com::IUIAutomationValuePatternVtbl v{};
  fill_iunknown<com::IUIAutomationValuePatternVtbl, FakeValuePattern, IUIAutomationValuePattern>(v);
  v.get_CurrentValue = [](IUIAutomationValuePattern* p, BSTR* out) -> HRESULT {
    auto* self = reinterpret_cast<FakeValuePattern*>(p);
    *out = nullptr;
    if (HRESULT h = self->counted.checked().enter(FakeCall::CurrentValue); FAILED(h)) return h;
    *out = bstr_of(self->value);
    return *out ? S_OK : E_OUTOFMEMORY;
  };
  return v;
}();

FakeValuePattern::FakeValuePattern(FakeState* s, std::u16string v)
    : com_{&value_vtbl}, counted(s), value(std::move(v)) {}

// A view of one node. Cached reads go straight to that node and still work after the window has
// changed its tree, because the old one is retired; only a refresh asks whether the window still
// shows it.
struct FakeElement {
  static constexpr const GUID& iid = com::iid_iuiautomationelement;
  IUIAutomationElement com_;
  Counted counted;
  Place place;
  int cached_depth = 0;  // as FakeCacheRequest::depth
  FakeElement(FakeState* s, Place p, int depth);

  FakeState& state() { return counted.checked(); }
  // An element refreshed with `request`, or the failure.
  HRESULT refreshed(IUIAutomationCacheRequest* request, IUIAutomationElement** out) {
    FakeCacheRequest* r = FakeCacheRequest::of(request);
    if (!r) return E_INVALIDARG;
    if (!state().available(place.window, place.generation)) return element_gone;
    if (r->depth() > 0 && place.node->children_fault) return static_cast<HRESULT>(place.node->children_fault->value);
    *out = new_element(counted.state, place, r->depth());
    return S_OK;
  }
  // `index` is a position in the node's texts. An absent text gives S_OK with a null string, so
  // null alone is no sign of failure.
  HRESULT text(int index, BSTR* out) {
    *out = nullptr;
    if (HRESULT h = state().enter(FakeCall::CachedText); FAILED(h)) return h;
    const auto& t = place.node->texts[std::size_t(index)];
    // A property that holds nothing comes as an empty string, as providers give it.
    if (!t) return S_OK;
    *out = bstr_of(*t);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};

// A table slot takes a plain function with no room for an index, so each text gets its own
// instance.
template <int Index>
HRESULT STDMETHODCALLTYPE text_of(IUIAutomationElement* p, BSTR* out) {
  return reinterpret_cast<FakeElement*>(p)->text(Index, out);
}

const com::IUIAutomationElementVtbl element_vtbl = [] {
  com::IUIAutomationElementVtbl v{};
  fill_iunknown<com::IUIAutomationElementVtbl, FakeElement, IUIAutomationElement>(v);
  v.BuildUpdatedCache = [](IUIAutomationElement* p, IUIAutomationCacheRequest* r, IUIAutomationElement** out) -> HRESULT {
    auto* self = reinterpret_cast<FakeElement*>(p);
    *out = nullptr;
    // A change due at this call has already swapped the tree when refreshed looks, so this same
    // refresh then reports the element as gone.
    if (HRESULT h = self->state().enter(FakeCall::BuildUpdatedCache); FAILED(h)) return h;
    return self->refreshed(r, out);
  };
  v.GetCachedChildren = [](IUIAutomationElement* p, IUIAutomationElementArray** out) -> HRESULT {
    auto* self = reinterpret_cast<FakeElement*>(p);
    *out = nullptr;
    if (HRESULT h = self->state().enter(FakeCall::CachedChildren); FAILED(h)) return h;
    // Elements that came from a request for children only have depth 0 themselves, so asking them
    // for children ends here; the caller has to refresh them first.
    if (self->cached_depth == 0) return E_INVALIDARG;  // no children were cached
    if (self->place.node->children_fault) return static_cast<HRESULT>(self->place.node->children_fault->value);
    const std::size_t n = child_count(*self->place.node);
    if (n == 0) return S_OK;  // no children: no array
    *out = new_array(self->counted.state, self->place, n, self->cached_depth == 2 ? 2 : 0);
    return S_OK;
  };
  v.get_CachedControlType = [](IUIAutomationElement* p, com::CONTROLTYPEID* out) -> HRESULT {
    auto* self = reinterpret_cast<FakeElement*>(p);
    if (HRESULT h = self->state().enter(FakeCall::CachedControlType); FAILED(h)) return h;
    *out = self->place.node->control_type;
    return S_OK;
  };
  // The sim's text order: Name, AutomationId, ClassName, LocalizedControlType, HelpText, FrameworkId.
  v.get_CachedName = &text_of<0>;
  v.get_CachedAutomationId = &text_of<1>;
  v.get_CachedClassName = &text_of<2>;
  v.get_CachedLocalizedControlType = &text_of<3>;
  v.get_CachedHelpText = &text_of<4>;
  v.get_CachedFrameworkId = &text_of<5>;
  v.GetCurrentPatternAs = [](IUIAutomationElement* p, com::PATTERNID id, REFIID iid, void** out) -> HRESULT {
    auto* self = reinterpret_cast<FakeElement*>(p);
    *out = nullptr;
    if (HRESULT h = self->state().enter(FakeCall::PatternAs); FAILED(h)) return h;
    // Another pattern, or a node without a value, is no error: S_OK with a null pointer.
    if (id != com::value_pattern_id || !self->place.node->value) return S_OK;
    if (!same_guid(iid, com::iid_iuiautomationvaluepattern)) return E_NOINTERFACE;
    *out = &(new FakeValuePattern(self->counted.state, *self->place.node->value))->com_;
    return S_OK;
  };
  v.FindFirstBuildCache = [](IUIAutomationElement* p, com::TreeScope scope, IUIAutomationCondition* c,
                             IUIAutomationCacheRequest* r, IUIAutomationElement** out) -> HRESULT {
    auto* self = reinterpret_cast<FakeElement*>(p);
    *out = nullptr;
    if (HRESULT h = self->state().enter(FakeCall::FindFirst); FAILED(h)) return h;
    const FakeCondition* cond = FakeCondition::of(c);
    FakeCacheRequest* req = FakeCacheRequest::of(r);
    // Only searches that include descendants are taken. The start element itself is not tested,
    // even if the scope includes it.
    if (!cond || !req || !(scope & 4)) return E_INVALIDARG;
    // Descendants in pre-order; a provider this large or this broken runs into the time-out.
    std::vector<Place> todo;
    // Pushed from last to first, so that the first child is on top. With children A, B and C, A is
    // popped first and its own children go above B, which gives pre-order.
    for (std::size_t i = child_count(*self->place.node); i-- > 0;) todo.push_back(child_at(self->place, i));
    std::size_t visited = 0;
    while (!todo.empty()) {
      // A cycle link would keep the list from ever running empty. The 100001st place taken off
      // ends the search, and places without a node count too.
      if (++visited > 100000) return timed_out;
      Place n = std::move(todo.back());
      todo.pop_back();
      if (!n.node) continue;
      if (cond->matches(*n.node)) {
        *out = new_element(self->counted.state, std::move(n), req->depth());
        return S_OK;
      }
      for (std::size_t i = child_count(*n.node); i-- > 0;) todo.push_back(child_at(n, i));
    }
    // Nothing matched: success with a null element.
    return S_OK;
  };
  return v;
}();

FakeElement::FakeElement(FakeState* s, Place p, int depth)
    : com_{&element_vtbl}, counted(s), place(std::move(p)), cached_depth(depth) {}

// Reuses a spare when there is one. The constructor of Counted does not run then, so `live` and
// the count of one have to be set by hand, and every other field overwritten.
IUIAutomationElement* new_element(FakeState* s, Place place, int cached_depth) {
  if (s->spare_elements.empty()) return &(new FakeElement(s, std::move(place), cached_depth))->com_;
  FakeElement* e = s->spare_elements.back();
  s->spare_elements.pop_back();
  ++s->live;
  e->counted.refs = 1;
  e->place = std::move(place);
  e->cached_depth = cached_depth;
  return &e->com_;
}

// A declared node, held by its tree: no node made when read to carry.
IUIAutomationElement* new_element(FakeState* s, const SimNode* node, WindowHandle window, std::uint64_t generation,
                                  int cached_depth) {
  if (s->spare_elements.empty()) return new_element(s, Place{node, nullptr, window, generation}, cached_depth);
  FakeElement* e = s->spare_elements.back();
  s->spare_elements.pop_back();
  ++s->live;
  e->counted.refs = 1;
  e->place.node = node;  // a spare's made node is gone already
  e->place.window = window;
  e->place.generation = generation;
  e->cached_depth = cached_depth;
  return &e->com_;
}

IUIAutomationElementArray* new_array(FakeState* s, const Place& parent, std::size_t n, int child_depth) {
  if (s->spare_arrays.empty()) return &(new FakeArray(s, parent, n, child_depth))->com_;
  FakeArray* a = s->spare_arrays.back();
  s->spare_arrays.pop_back();
  ++s->live;
  a->counted.refs = 1;
  // Copies the shared pointer too, which keeps a made parent node for as long as the array is in
  // use.
  a->parent = parent;
  a->count = n;
  a->child_depth = child_depth;
  return &a->com_;
}

// Kept with the spares as they are, but for a node made when read, which goes now.
template <>
void recycle(FakeElement* self) {
  FakeState* s = self->counted.state;
  self->place.made.reset();
  // Before gone(), which may delete the state: its destructor then frees this element with the
  // other spares. Nothing may touch either of them after that.
  s->spare_elements.push_back(self);
  s->gone();
}
template <>
void recycle(FakeArray* self) {
  FakeState* s = self->counted.state;
  self->parent.made.reset();
  s->spare_arrays.push_back(self);
  s->gone();
}

// ---- the automation object

struct FakeAutomation {
  static constexpr const GUID& iid = com::iid_iuiautomation;
  IUIAutomation2 com_;
  Counted counted;
  // Decides only whether a query for IUIAutomation2 succeeds; the table is the same either way.
  bool with_automation2;
  FakeAutomation(FakeState* s, bool two);

  FakeState& state() { return counted.checked(); }
  // A bare cast with no look at the table, unlike the `of` of conditions and requests: p has to
  // come from FakeUia::create.
  static FakeAutomation* of(IUIAutomation* p) { return reinterpret_cast<FakeAutomation*>(p); }
  // Hands the reference that a new condition starts with to the caller.
  HRESULT condition(FakeCondition* made, IUIAutomationCondition** out) {
    *out = &made->com_;
    return S_OK;
  }
  HRESULT combine(FakeCondition::Kind kind, IUIAutomationCondition* const* parts, int n, IUIAutomationCondition** out) {
    *out = nullptr;
    if (HRESULT h = state().enter(FakeCall::CreateCondition); FAILED(h)) return h;
    if (!parts || n <= 0) return E_INVALIDARG;
    // All parts are checked before anything is made, so a refusal leaves no object and no
    // reference behind.
    for (int i = 0; i < n; ++i) {
      if (!FakeCondition::of(parts[i])) return E_INVALIDARG;
    }
    auto* c = new FakeCondition(counted.state);
    c->kind = kind;
    for (int i = 0; i < n; ++i) {
      // The new condition takes references of its own and drops them in its destructor; the caller
      // still has to release theirs.
      com::add_ref(parts[i]);
      c->parts.push_back(parts[i]);
    }
    return condition(c, out);
  }
  HRESULT property(com::PROPERTYID id, const VARIANT& v, bool ignore_case, IUIAutomationCondition** out) {
    *out = nullptr;
    if (HRESULT h = state().enter(FakeCall::CreateCondition); FAILED(h)) return h;
    auto* c = new FakeCondition(counted.state);
    c->kind = FakeCondition::Kind::Property;
    c->property = id;
    c->ignore_case = ignore_case;
    if (v.vt == VT_I4) {
      c->value = static_cast<int>(v.lVal);
    } else if (v.vt == VT_BSTR) {
      // Copied by its stored length, so embedded zeros stay and the caller keeps the string in the
      // VARIANT.
      c->value = std::u16string(reinterpret_cast<const char16_t*>(v.bstrVal), SysStringLen(v.bstrVal));
    } else {
      // Deleting it also takes it off `live`, so a refused type leaves that count as it was.
      delete c;
      return E_INVALIDARG;
    }
    return condition(c, out);
  }
};

// Used in place of query_of because this object answers to two interfaces. Without
// with_automation2 a query for the second gives E_NOINTERFACE, and the caller has to do without
// it.
HRESULT STDMETHODCALLTYPE automation_query(IUIAutomation* p, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  FakeAutomation* self = FakeAutomation::of(p);
  if (same_guid(iid, com::iid_iunknown) || same_guid(iid, com::iid_iuiautomation) ||
      (self->with_automation2 && same_guid(iid, com::iid_iuiautomation2))) {
    add_ref_of<FakeAutomation>(p);
    *out = p;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

const com::IUIAutomation2Vtbl automation_vtbl = [] {
  com::IUIAutomation2Vtbl v2{};
  com::IUIAutomationVtbl& v = v2.base;
  v.QueryInterface = &automation_query;
  v.AddRef = &add_ref_of<FakeAutomation, IUIAutomation>;
  v.Release = &release_of<FakeAutomation, IUIAutomation>;
  v.ElementFromHandleBuildCache = [](IUIAutomation* p, com::UIA_HWND hwnd, IUIAutomationCacheRequest* r,
                                     IUIAutomationElement** out) -> HRESULT {
    auto* self = FakeAutomation::of(p);
    *out = nullptr;
    if (HRESULT h = self->state().enter(FakeCall::ElementFromHandle); FAILED(h)) return h;
    FakeCacheRequest* req = FakeCacheRequest::of(r);
    if (!req) return E_INVALIDARG;
    const auto w = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(hwnd));
    // Looked up after enter, so a window that a change shows or takes away at this call is already
    // seen as such.
    auto it = self->state().windows.find(w);
    if (it == self->state().windows.end()) return element_gone;
    const SimNode& root = *it->second.tree;
    if (req->depth() > 0 && root.children_fault) return static_cast<HRESULT>(root.children_fault->value);
    *out = new_element(self->counted.state, {&root, nullptr, w, it->second.generation}, req->depth());
    return S_OK;
  };
  // Serves both views: each call makes a new condition of the default kind, which matches every
  // node.
  constexpr auto view = [](IUIAutomation* p, IUIAutomationCondition** out) -> HRESULT {
    auto* self = FakeAutomation::of(p);
    *out = nullptr;
    if (HRESULT h = self->state().enter(FakeCall::ViewCondition); FAILED(h)) return h;
    return self->condition(new FakeCondition(self->counted.state), out);
  };
  v.get_RawViewCondition = view;
  v.get_ControlViewCondition = view;
  v.CreateCacheRequest = [](IUIAutomation* p, IUIAutomationCacheRequest** out) -> HRESULT {
    auto* self = FakeAutomation::of(p);
    *out = nullptr;
    if (HRESULT h = self->state().enter(FakeCall::CreateCacheRequest); FAILED(h)) return h;
    *out = &(new FakeCacheRequest(self->counted.state))->com_;
    return S_OK;
  };
  v.CreatePropertyCondition = [](IUIAutomation* p, com::PROPERTYID id, VARIANT value,
                                 IUIAutomationCondition** out) -> HRESULT {
    return FakeAutomation::of(p)->property(id, value, false, out);
  };
  // Of the flags only the one for ignoring case has an effect.
  v.CreatePropertyConditionEx = [](IUIAutomation* p, com::PROPERTYID id, VARIANT value,
                                   com::PropertyConditionFlags flags, IUIAutomationCondition** out) -> HRESULT {
    return FakeAutomation::of(p)->property(id, value, (flags & com::property_condition_ignore_case) != 0, out);
  };
  v.CreateAndCondition = [](IUIAutomation* p, IUIAutomationCondition* a, IUIAutomationCondition* b,
                            IUIAutomationCondition** out) -> HRESULT {
    IUIAutomationCondition* parts[] = {a, b};
    return FakeAutomation::of(p)->combine(FakeCondition::Kind::And, parts, 2, out);
  };
  v.CreateOrCondition = [](IUIAutomation* p, IUIAutomationCondition* a, IUIAutomationCondition* b,
                           IUIAutomationCondition** out) -> HRESULT {
    IUIAutomationCondition* parts[] = {a, b};
    return FakeAutomation::of(p)->combine(FakeCondition::Kind::Or, parts, 2, out);
  };
  v.CreateOrConditionFromNativeArray = [](IUIAutomation* p, IUIAutomationCondition** parts, int n,
                                          IUIAutomationCondition** out) -> HRESULT {
    return FakeAutomation::of(p)->combine(FakeCondition::Kind::Or, parts, n, out);
  };
  // Accepted without a count or a record, and no fault can be set on it.
  v2.put_ConnectionTimeout = [](IUIAutomation2*, DWORD) -> HRESULT { return S_OK; };
  v2.put_TransactionTimeout = [](IUIAutomation2* p, DWORD ms) -> HRESULT {
    auto* self = reinterpret_cast<FakeAutomation*>(p);
    if (HRESULT h = self->state().enter(FakeCall::TransactionTimeout); FAILED(h)) return h;
    // Only accepted values are recorded: a call that meets a fault returns before this.
    self->state().transaction_timeouts.push_back(ms);
    return S_OK;
  };
  return v2;
}();

FakeAutomation::FakeAutomation(FakeState* s, bool two)
    : com_{&automation_vtbl}, counted(s), with_automation2(two) {}

}  // namespace

// Runs when no object is in use, so what is left to free is the spares. Each delete calls gone()
// through the destructor of Counted while the members still exist.
FakeState::~FakeState() {
  orphaned = false;  // the spares' own goings count for nothing now
  for (FakeElement* e : spare_elements) delete e;
  for (FakeArray* a : spare_arrays) delete a;
}

// The deleter does not delete outright but calls orphan, so objects still held by a caller stay
// usable after the FakeUia is gone.
FakeUia::FakeUia() : state_(new FakeState, [](FakeState* s) { s->orphan(); }) {}
FakeUia::~FakeUia() = default;

void FakeUia::show(WindowHandle window, std::shared_ptr<SimNode> tree) { state_->show(window, std::move(tree)); }

// Returns the object with one reference, owned by the caller. Making it is not counted as a call
// and cannot be made to fail.
IUIAutomation* FakeUia::create(bool with_automation2) {
  return reinterpret_cast<IUIAutomation*>(&(new FakeAutomation(state_.get(), with_automation2))->com_);
}

// `after` counts from now, not from the first call ever made. After three calls, a fault with
// after 1 lets the fourth pass and hits the fifth.
void FakeUia::fail(FakeCall call, HRESULT code, int after, int times) {
  state_->faults[static_cast<std::size_t>(call)].push_back({code, after, times});
  state_->scripted = true;
}

// A null tree takes the window away when the change is due. As with faults, `after` counts only
// calls made from now on.
void FakeUia::change_after(FakeCall call, int after, WindowHandle window, std::shared_ptr<SimNode> tree) {
  state_->changes.push_back({call, after, window, std::move(tree)});
  state_->scripted = true;
}

// Back at 0 once every object is released as often as it was referenced; a higher number means
// that references are still held.
long FakeUia::live() const { return state_->live; }
// The reference an object starts with is not in this number, so in balanced use the releases
// exceed it by one for each object handed out.
long FakeUia::add_refs() const { return state_->add_refs; }
long FakeUia::releases() const { return state_->releases; }
long FakeUia::stale_calls() const { return state_->stale_calls; }
// Includes the calls that a fault made fail.
int FakeUia::calls(FakeCall call) const { return state_->counts[static_cast<std::size_t>(call)]; }
std::vector<DWORD> FakeUia::transaction_timeouts() const { return state_->transaction_timeouts; }

}  // namespace vornu::testing

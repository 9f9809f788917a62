#include "platform/uia/windows/windows_uia.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/windows/com.hpp"

namespace vornu::platform::uia::windows {
namespace {

using namespace com;
using platform::uia::TreeScope;  // the interface's, not the COM one

Hresult to_hr(HRESULT h) { return Hresult{static_cast<std::uint32_t>(h)}; }

// The most of a provider's text the reader is shown: far beyond the 200 characters it keeps, and
// little enough that a provider's megabyte of text costs nothing to read.
constexpr UINT text_units = 65536;
// The most text one cached subtree keeps (32 MB): thousands of elements of a few words each take
// a sliver of it, and a provider past it is read one element at a time instead.
constexpr std::size_t subtree_text_units = std::size_t{1} << 24;

std::u16string_view view_of(BSTR b) {
  if (!b) return {};
  // SysStringLen without the call: a BSTR's length in bytes is the four bytes before it.
  UINT bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const char*>(b) - sizeof(UINT), sizeof(UINT));
  return {reinterpret_cast<const char16_t*>(b), std::min<UINT>(bytes / sizeof(OLECHAR), text_units)};
}

template <class T>
using Com = platform::windows::ComRef<T>;

// A BSTR freed when it goes.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR* put() {
    SysFreeString(std::exchange(b_, nullptr));
    return &b_;
  }
  std::u16string_view view() const { return view_of(b_); }

 private:
  BSTR b_ = nullptr;
};

class ComCondition final : public Condition {
 public:
  explicit ComCondition(IUIAutomationCondition* p) : p_(p) {}
  IUIAutomationCondition* get() const { return p_.get(); }

 private:
  Com<IUIAutomationCondition> p_;
};

IUIAutomationCondition* condition_of(const Condition* c) {
  const auto* com = dynamic_cast<const ComCondition*>(c);
  return com ? com->get() : nullptr;
}

class ComCacheRequest final : public CacheRequest {
 public:
  explicit ComCacheRequest(IUIAutomationCacheRequest* p) : p_(p) {}
  Hresult add_property(PropertyId id) override {
    return to_hr(call(p_.get(), &IUIAutomationCacheRequestVtbl::AddProperty, static_cast<PROPERTYID>(id)));
  }
  Hresult set_tree_filter(std::shared_ptr<Condition> condition) override {
    IUIAutomationCondition* c = condition_of(condition.get());
    if (!c) return hr::invalid_arg;
    // The request takes its own reference.
    return to_hr(call(p_.get(), &IUIAutomationCacheRequestVtbl::put_TreeFilter, c));
  }
  Hresult set_tree_scope(TreeScope scope) override {
    return to_hr(call(p_.get(), &IUIAutomationCacheRequestVtbl::put_TreeScope, static_cast<com::TreeScope>(scope)));
  }
  IUIAutomationCacheRequest* get() const { return p_.get(); }

 private:
  Com<IUIAutomationCacheRequest> p_;
};

IUIAutomationCacheRequest* request_of(const CacheRequest& r) { return static_cast<const ComCacheRequest&>(r).get(); }

// The reader uses its references on one thread: plain counts, as the interface allows.
class ComValuePattern final : public ValuePattern {
 public:
  explicit ComValuePattern(IUIAutomationValuePattern* p) : p_(p) {}
  void add_ref() noexcept override { ++refs_; }
  void release() noexcept override {
    if (--refs_ == 0) delete this;
  }
  Result<std::u16string> current_value() override {
    Bstr v;
    if (HRESULT h = call(p_.get(), &IUIAutomationValuePatternVtbl::get_CurrentValue, v.put()); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    return std::u16string(v.view());
  }

 private:
  Com<IUIAutomationValuePattern> p_;
  long refs_ = 1;
};

Ref<Element> element_ref(IUIAutomationElement* adopted);

// The getters of the cached texts, in the order of subtree_text_properties.
using TextGetter = decltype(&IUIAutomationElementVtbl::get_CachedName);
constexpr TextGetter text_getters[] = {
    &IUIAutomationElementVtbl::get_CachedName,      &IUIAutomationElementVtbl::get_CachedAutomationId,
    &IUIAutomationElementVtbl::get_CachedClassName, &IUIAutomationElementVtbl::get_CachedLocalizedControlType,
    &IUIAutomationElementVtbl::get_CachedHelpText,  &IUIAutomationElementVtbl::get_CachedFrameworkId};
static_assert(std::size(text_getters) == subtree_text_properties.size());

// Reads a cached text into `out` through the getter of its property.
HRESULT cached_text_of(IUIAutomationElement* e, PropertyId id, BSTR* out) {
  for (std::size_t t = 0; t < subtree_text_properties.size(); ++t) {
    if (subtree_text_properties[t] == id) return call(e, text_getters[t], out);
  }
  return E_INVALIDARG;
}

class ComArray final : public ElementArray {
 public:
  explicit ComArray(IUIAutomationElementArray* p) : p_(p) {}
  void add_ref() noexcept override { ++refs_; }
  void release() noexcept override {
    if (--refs_ == 0) delete this;
  }
  Result<std::int32_t> length() override {
    int n = 0;
    if (HRESULT h = call(p_.get(), &IUIAutomationElementArrayVtbl::get_Length, &n); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    return n;
  }
  Result<Ref<Element>> item(std::int32_t index) override {
    IUIAutomationElement* e = nullptr;
    if (HRESULT h = call(p_.get(), &IUIAutomationElementArrayVtbl::GetElement, int{index}, &e); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    return element_ref(e);
  }

 private:
  Com<IUIAutomationElementArray> p_;
  long refs_ = 1;
};

// A subtree cached by one BuildUpdatedCache: its elements listed in pre-order through their cached
// children (calls answered from the cache, in this process), each with its texts, copied into one
// buffer (not kept as given: a string freed at once serves oleaut32's cache for the next, where
// thousands kept for the tick miss it, and the tick takes half as long again). Only the root is held: the cache lives with it, and an element is had again from there
// by its path when asked for, so that a tick holds one reference, not thousands.
class ComSubtree final : public CachedSubtree {
 public:
  ~ComSubtree() { clear(); }
  // A subtree of the reading thread's spare ones: the reader caches thousands of elements a
  // tick, and lists that keep their room cost no growing.
  static ComSubtree* make() {
    auto& spare = spares();
    if (spare.empty()) return new ComSubtree;
    ComSubtree* t = spare.back().release();
    spare.pop_back();
    t->refs_ = 1;
    return t;
  }
  void add_ref() noexcept override { ++refs_; }
  void release() noexcept override {
    if (--refs_ != 0) return;
    clear();
    auto& spare = spares();
    if (spare.size() < 4) {
      try {
        spare.emplace_back(this);
        return;
      } catch (...) {
      }
    }
    delete this;
  }
  std::span<const CachedNode> nodes() override { return {nodes_.data(), used_}; }

  // The element at `index`: down from the root through the cached children, one array per level.
  Result<Ref<Element>> element(std::uint32_t index) override {
    if (index >= used_ || !root_) return std::unexpected(hr::invalid_arg);
    std::vector<std::uint32_t> path;
    for (std::uint32_t i = index; i != 0; i = places_[i].parent) path.push_back(i);
    auto cur = Com<IUIAutomationElement>::retain(root_);
    for (auto step = path.rbegin(); step != path.rend(); ++step) {
      Com<IUIAutomationElementArray> children;
      if (HRESULT h = call(cur.get(), &IUIAutomationElementVtbl::GetCachedChildren, children.put()); FAILED(h)) {
        return std::unexpected(to_hr(h));
      }
      if (!children) return std::unexpected(hr::element_not_available);
      IUIAutomationElement* next = nullptr;
      const int position = static_cast<int>(places_[*step].position);
      if (HRESULT h = call(children.get(), &IUIAutomationElementArrayVtbl::GetElement, position, &next); FAILED(h)) {
        return std::unexpected(to_hr(h));
      }
      if (!next) return std::unexpected(hr::element_not_available);
      cur = Com<IUIAutomationElement>(next);
    }
    return element_ref(cur.detach());
  }

  // Lists the subtree of `root` (whose reference it takes over); the failure's code when a
  // cached-children call fails, or more than `most` elements or more than the room's texts are there.
  std::optional<Hresult> fill(IUIAutomationElement* root, std::uint32_t most) {
    root_ = root;
    if (most == 0) return hr::timeout;
    com::add_ref(root);
    if (HRESULT h = add(root, 0, 0); FAILED(h)) return to_hr(h);
    while (!open_.empty()) {
      Open& o = open_.back();
      if (o.next >= o.count) {
        nodes_[o.at].end = static_cast<std::uint32_t>(used_);
        open_.pop_back();
        continue;
      }
      IUIAutomationElement* child = nullptr;
      const int position = o.next++;
      const HRESULT h = call(o.children.get(), &IUIAutomationElementArrayVtbl::GetElement, position, &child);
      if (FAILED(h)) return to_hr(h);
      if (!child) continue;
      // As a provider that large runs out of time.
      if (used_ >= most) {
        com::release(child);
        return hr::timeout;
      }
      if (HRESULT h2 = add(child, o.at, static_cast<std::uint32_t>(position)); FAILED(h2)) return to_hr(h2);
    }
    // The texts stay where they are from here on.
    for (const Span& t : spans_) {
      nodes_[t.node].texts[t.text] = std::u16string_view(texts_.get() + t.offset, t.length);
    }
    return std::nullopt;
  }

 private:
  // Reads the element (whose reference it takes over and gives back) into the list; the code of
  // a cached-children call that failed, or the time-out's past the texts' room. A plain code:
  // this runs for every element.
  HRESULT add(IUIAutomationElement* e, std::uint32_t parent, std::uint32_t position) {
    using V = IUIAutomationElementVtbl;
    Com<IUIAutomationElement> held(e);
    const auto at = static_cast<std::uint32_t>(used_);
    // A node of an earlier fill has its texts emptied already (see clear).
    CachedNode& n = used_ < nodes_.size() ? nodes_[used_] : nodes_.emplace_back();
    ++used_;
    places_.push_back({parent, position});
    n.end = at + 1;
    CONTROLTYPEID type = 0;
    n.control_type = SUCCEEDED(call(e, &V::get_CachedControlType, &type)) ? type : 0;
    // Most are empty, and an empty one costs its call alone.
    for (std::uint32_t t = 0; t < std::size(text_getters); ++t) {
      BSTR b = nullptr;
      if (SUCCEEDED(call(e, text_getters[t], &b)) && b) {
        const std::u16string_view v = view_of(b);
        if (!v.empty()) {
          // As a provider that large runs out of time.
          if (v.size() > subtree_text_units - texts_size_) {
            SysFreeString(b);
            return static_cast<HRESULT>(hr::timeout.value);
          }
          spans_.push_back({at, t, static_cast<std::uint32_t>(texts_size_), static_cast<std::uint32_t>(v.size())});
          append_text(v);
        }
      }
      if (b) SysFreeString(b);
    }
    Com<IUIAutomationElementArray> children;
    if (HRESULT h = call(e, &V::GetCachedChildren, children.put()); FAILED(h)) return h;
    if (!children) return S_OK;
    int count = 0;
    if (HRESULT h = call(children.get(), &IUIAutomationElementArrayVtbl::get_Length, &count); FAILED(h)) return h;
    if (count > 0) open_.push_back({at, std::move(children), 0, count});
    return S_OK;
  }

  // Copied here without a call into the C runtime: most texts are a few units, and a call into
  // its copy costs more than the copying under wine.
  void append_text(std::u16string_view v) {
    if (v.size() > texts_room_ - texts_size_) {
      const std::size_t room = std::max({texts_room_ * 2, texts_size_ + v.size(), std::size_t{4096}});
      auto grown = std::make_unique_for_overwrite<char16_t[]>(room);
      if (texts_size_ != 0) std::memcpy(grown.get(), texts_.get(), texts_size_ * sizeof(char16_t));
      texts_ = std::move(grown);
      texts_room_ = room;
    }
    char16_t* d = texts_.get() + texts_size_;
    const char16_t* s = v.data();
    std::size_t i = 0;
    for (; i + 4 <= v.size(); i += 4) {
      std::uint64_t four;
      std::memcpy(&four, s + i, sizeof four);
      std::memcpy(d + i, &four, sizeof four);
    }
    for (; i < v.size(); ++i) d[i] = s[i];
    texts_size_ += v.size();
  }

  // Gives back the root and the arrays a failed fill left open; the lists keep their room.
  void clear() {
    open_.clear();
    if (root_) com::release(std::exchange(root_, nullptr));
    // The nodes stay for the next fill, emptied where they hold a text: clearing each whole costs
    // more than the texts they hold.
    for (const Span& t : spans_) nodes_[t.node].texts[t.text] = {};
    used_ = 0;
    places_.clear();
    spans_.clear();
    texts_size_ = 0;
  }
  // Empty ones only: they hold nothing of COM, so they may outlive the thread's apartment.
  static std::vector<std::unique_ptr<ComSubtree>>& spares() {
    thread_local std::vector<std::unique_ptr<ComSubtree>> spare;
    return spare;
  }

  // An element of the fill whose cached children are being listed.
  struct Open {
    std::uint32_t at;
    Com<IUIAutomationElementArray> children;
    int next;
    int count;
  };

  long refs_ = 1;
  IUIAutomationElement* root_ = nullptr;  // one reference
  std::vector<Open> open_;
  std::vector<CachedNode> nodes_;  // the first used_ are this fill's
  std::size_t used_ = 0;
  struct Place {
    std::uint32_t parent;    // the parent's index (the root's is 0)
    std::uint32_t position;  // its place in the parent's cached children
  };
  // A text that is not empty, by its place in the buffer, which may move while a fill grows it.
  struct Span {
    std::uint32_t node;
    std::uint32_t text;
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::vector<Place> places_;  // by index
  std::vector<Span> spans_;
  // The texts one after the other, in room kept from one fill to the next.
  std::unique_ptr<char16_t[]> texts_;
  std::size_t texts_size_ = 0;
  std::size_t texts_room_ = 0;
};

class ComElement final : public Element {
 public:
  explicit ComElement(IUIAutomationElement* p) : p_(p) {}
  ~ComElement() { com::release(p_); }
  void add_ref() noexcept override { ++refs_; }
  void release() noexcept override {
    if (--refs_ == 0) delete this;
  }

  Result<std::int32_t> cached_control_type() override {
    CONTROLTYPEID type = 0;
    if (HRESULT h = call(p_, &IUIAutomationElementVtbl::get_CachedControlType, &type); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    return type;
  }
  // The text stays until the next text asked for, or the element's release.
  Result<std::u16string_view> cached_text(PropertyId id) override {
    if (HRESULT h = cached_text_of(p_, id, text_.put()); FAILED(h)) return std::unexpected(to_hr(h));
    return text_.view();
  }
  Result<Ref<Element>> build_updated_cache(const CacheRequest& request) override {
    IUIAutomationElement* e = nullptr;
    if (HRESULT h = call(p_, &IUIAutomationElementVtbl::BuildUpdatedCache, request_of(request), &e); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    return element_ref(e);
  }
  Result<Ref<CachedSubtree>> build_cached_subtree(const CacheRequest& request, std::uint32_t most) override {
    IUIAutomationElement* e = nullptr;
    if (HRESULT h = call(p_, &IUIAutomationElementVtbl::BuildUpdatedCache, request_of(request), &e); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    if (!e) return Ref<CachedSubtree>();
    auto t = Ref<ComSubtree>::adopt(ComSubtree::make());
    if (auto failed = t->fill(e, most)) return std::unexpected(*failed);
    return Ref<CachedSubtree>(std::move(t));
  }
  Result<Ref<ElementArray>> cached_children() override {
    IUIAutomationElementArray* a = nullptr;
    if (HRESULT h = call(p_, &IUIAutomationElementVtbl::GetCachedChildren, &a); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    if (!a) return Ref<ElementArray>();
    return Ref<ElementArray>(Ref<ComArray>::adopt(new ComArray(a)));
  }
  Result<Ref<ValuePattern>> value_pattern() override {
    void* p = nullptr;
    const HRESULT h = call(p_, &IUIAutomationElementVtbl::GetCurrentPatternAs, value_pattern_id,
                           iid_iuiautomationvaluepattern, &p);
    if (FAILED(h)) return std::unexpected(to_hr(h));
    if (!p) return Ref<ValuePattern>();
    return Ref<ValuePattern>(Ref<ComValuePattern>::adopt(new ComValuePattern(static_cast<IUIAutomationValuePattern*>(p))));
  }
  Result<Ref<Element>> find_first_build_cache(TreeScope scope, const Condition& condition,
                                              const CacheRequest& request) override {
    IUIAutomationCondition* c = condition_of(&condition);
    if (!c) return std::unexpected(hr::invalid_arg);
    IUIAutomationElement* e = nullptr;
    const HRESULT h = call(p_, &IUIAutomationElementVtbl::FindFirstBuildCache, static_cast<com::TreeScope>(scope), c,
                           request_of(request), &e);
    if (FAILED(h)) return std::unexpected(to_hr(h));
    return element_ref(e);
  }

 private:
  IUIAutomationElement* p_;
  Bstr text_;
  long refs_ = 1;
};

Ref<Element> element_ref(IUIAutomationElement* adopted) {
  if (!adopted) return Ref<Element>();
  try {
    return Ref<Element>(Ref<ComElement>::adopt(new ComElement(adopted)));
  } catch (...) {
    com::release(adopted);
    throw;
  }
}

template <class T>
Result<std::shared_ptr<Condition>> condition_result(HRESULT h, T* made) {
  if (FAILED(h)) return std::unexpected(to_hr(h));
  if (!made) return std::shared_ptr<Condition>();
  Com<IUIAutomationCondition> held(made);
  auto c = std::make_shared<ComCondition>(made);
  held.detach();
  return c;
}

class ComAutomation final : public Automation {
 public:
  explicit ComAutomation(IUIAutomation* p) : p_(p) {
    void* two = nullptr;
    if (SUCCEEDED(p->lpVtbl->QueryInterface(p, iid_iuiautomation2, &two)) && two) {
      p2_ = Com<IUIAutomation2>(static_cast<IUIAutomation2*>(two));
    }
  }
  ~ComAutomation() override = default;

  Hresult set_connection_timeout(std::chrono::milliseconds t) override {
    if (!p2_) return hr::no_interface;
    return to_hr(p2_.get()->lpVtbl->put_ConnectionTimeout(p2_.get(), dword_ms(t)));
  }
  Hresult set_transaction_timeout(std::chrono::milliseconds t) override {
    if (!p2_) return hr::no_interface;
    return to_hr(p2_.get()->lpVtbl->put_TransactionTimeout(p2_.get(), dword_ms(t)));
  }
  Result<std::shared_ptr<Condition>> control_view_condition() override {
    IUIAutomationCondition* c = nullptr;
    const HRESULT h = call(p_.get(), &IUIAutomationVtbl::get_ControlViewCondition, &c);
    return condition_result(h, c);
  }
  Result<std::shared_ptr<Condition>> raw_view_condition() override {
    IUIAutomationCondition* c = nullptr;
    const HRESULT h = call(p_.get(), &IUIAutomationVtbl::get_RawViewCondition, &c);
    return condition_result(h, c);
  }
  Result<std::shared_ptr<CacheRequest>> create_cache_request() override {
    IUIAutomationCacheRequest* r = nullptr;
    if (HRESULT h = call(p_.get(), &IUIAutomationVtbl::CreateCacheRequest, &r); FAILED(h)) {
      return std::unexpected(to_hr(h));
    }
    if (!r) return std::shared_ptr<CacheRequest>();
    Com<IUIAutomationCacheRequest> held(r);
    auto made = std::make_shared<ComCacheRequest>(r);
    held.detach();
    return made;
  }
  Result<Ref<Element>> element_from_handle_build_cache(WindowHandle window, const CacheRequest& request) override {
    IUIAutomationElement* e = nullptr;
    const HRESULT h = call(p_.get(), &IUIAutomationVtbl::ElementFromHandleBuildCache,
                           reinterpret_cast<UIA_HWND>(static_cast<std::uintptr_t>(window)), request_of(request), &e);
    if (FAILED(h)) return std::unexpected(to_hr(h));
    return element_ref(e);
  }
  Result<std::shared_ptr<Condition>> create_property_condition(PropertyId id, PropertyValue value,
                                                               bool ignore_case) override {
    VARIANT v;
    VariantInit(&v);
    if (const auto* n = std::get_if<std::int32_t>(&value)) {
      v.vt = VT_I4;
      v.lVal = *n;
    } else {
      const auto& s = std::get<std::u16string>(value);
      if (s.size() > std::numeric_limits<UINT>::max() / 4) return std::unexpected(hr::invalid_arg);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), static_cast<UINT>(s.size()));
      if (!v.bstrVal) return std::unexpected(hr::out_of_memory);
    }
    IUIAutomationCondition* c = nullptr;
    const HRESULT h =
        ignore_case ? call(p_.get(), &IUIAutomationVtbl::CreatePropertyConditionEx, static_cast<PROPERTYID>(id), v,
                           property_condition_ignore_case, &c)
                    : call(p_.get(), &IUIAutomationVtbl::CreatePropertyCondition, static_cast<PROPERTYID>(id), v, &c);
    VariantClear(&v);
    return condition_result(h, c);
  }
  Result<std::shared_ptr<Condition>> create_or_condition(std::vector<std::shared_ptr<Condition>> any) override {
    std::vector<IUIAutomationCondition*> parts;
    for (const auto& c : any) {
      IUIAutomationCondition* p = condition_of(c.get());
      if (!p) return std::unexpected(hr::invalid_arg);
      parts.push_back(p);
    }
    if (parts.size() > std::size_t(std::numeric_limits<int>::max())) return std::unexpected(hr::invalid_arg);
    IUIAutomationCondition* made = nullptr;
    const HRESULT h = parts.size() == 2
                          ? call(p_.get(), &IUIAutomationVtbl::CreateOrCondition, parts[0], parts[1], &made)
                          : call(p_.get(), &IUIAutomationVtbl::CreateOrConditionFromNativeArray, parts.data(),
                                 static_cast<int>(parts.size()), &made);
    return condition_result(h, made);
  }
  Result<std::shared_ptr<Condition>> create_and_condition(std::shared_ptr<Condition> a,
                                                          std::shared_ptr<Condition> b) override {
    IUIAutomationCondition* x = condition_of(a.get());
    IUIAutomationCondition* y = condition_of(b.get());
    if (!x || !y) return std::unexpected(hr::invalid_arg);
    IUIAutomationCondition* made = nullptr;
    const HRESULT h = call(p_.get(), &IUIAutomationVtbl::CreateAndCondition, x, y, &made);
    return condition_result(h, made);
  }

 private:
  static DWORD dword_ms(std::chrono::milliseconds t) {
    return static_cast<DWORD>(std::clamp<std::int64_t>(t.count(), 0, std::numeric_limits<DWORD>::max() - 1));
  }

  Com<IUIAutomation> p_;
  Com<IUIAutomation2> p2_;
};

Hresult last_error_hr() {
  const DWORD e = GetLastError();
  return to_hr(HRESULT_FROM_WIN32(e ? e : ERROR_GEN_FAILURE));
}

HWND hwnd_of(WindowHandle h) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)); }

class WindowsUia final : public WindowSystem {
 public:
  Hresult com_initialize_multithreaded() override { return to_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  void com_uninitialize() override { CoUninitialize(); }
  Hresult lower_thread_priority() override {
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) return hr::ok;
    return last_error_hr();
  }
  Result<std::unique_ptr<Automation>> create_automation() override { return create_cuiautomation8(); }

  Hresult enum_windows(const std::function<bool(WindowHandle)>& visit) override {
    struct State {
      const std::function<bool(WindowHandle)>* visit;
      bool stopped = false;
      std::exception_ptr failure;
    } state{&visit};
    const BOOL ok = EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto& s = *reinterpret_cast<State*>(p);
          // Nothing may unwind through user32's frames.
          try {
            if ((*s.visit)(static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(w)))) return TRUE;
          } catch (...) {
            s.failure = std::current_exception();
          }
          s.stopped = true;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&state));
    if (state.failure) std::rethrow_exception(state.failure);
    if (!ok && !state.stopped) return last_error_hr();
    return hr::ok;
  }
  WindowHandle foreground_window() override {
    return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
  }
  std::uint32_t window_process_id(WindowHandle window) override {
    DWORD pid = 0;
    if (!GetWindowThreadProcessId(hwnd_of(window), &pid)) return 0;
    return pid;
  }
  bool is_window_visible(WindowHandle window) override { return IsWindowVisible(hwnd_of(window)) != FALSE; }
  // Neither call sends a message to the window's thread, so a hung application cannot stop the reader.
  std::int32_t window_text(WindowHandle window, std::u16string& out, std::int32_t room) override {
    return read_into(out, room, [&](wchar_t* p, int n) { return GetWindowTextW(hwnd_of(window), p, n); });
  }
  std::int32_t class_name(WindowHandle window, std::u16string& out, std::int32_t room) override {
    return read_into(out, room, [&](wchar_t* p, int n) { return GetClassNameW(hwnd_of(window), p, n); });
  }
  MonoTime now() override { return std::chrono::steady_clock::now(); }

 private:
  template <class F>
  static std::int32_t read_into(std::u16string& out, std::int32_t room, F get) {
    out.clear();
    if (room <= 0) return 0;
    room = std::min<std::int32_t>(room, 32768);
    // Straight into the caller's string (wchar_t is UTF-16 here), cut to what was written.
    out.resize(static_cast<std::size_t>(room));
    const int n = get(reinterpret_cast<wchar_t*>(out.data()), room);
    if (n <= 0) {
      out.clear();
      return n;
    }
    const auto kept = std::min<std::size_t>(static_cast<std::size_t>(n), static_cast<std::size_t>(room - 1));
    out.resize(kept);
    return static_cast<std::int32_t>(kept);
  }
};

}  // namespace

std::unique_ptr<Automation> automation_over(com::IUIAutomation* adopted) {
  Com<IUIAutomation> held(adopted);
  auto made = std::make_unique<ComAutomation>(adopted);
  held.detach();
  return made;
}

Result<std::unique_ptr<Automation>> create_cuiautomation8() {
  void* p = nullptr;
  const HRESULT h = CoCreateInstance(clsid_cuiautomation8, nullptr, clsctx_inproc_server, iid_iuiautomation, &p);
  if (FAILED(h)) return std::unexpected(to_hr(h));
  if (!p) return std::unique_ptr<Automation>();
  return automation_over(static_cast<IUIAutomation*>(p));
}

std::shared_ptr<WindowSystem> make_windows_uia() { return std::make_shared<WindowsUia>(); }

}  // namespace vornu::platform::uia::windows

#pragma once
// UI Automation and the window calls the meeting-window reader uses, shaped after IUIAutomation,
// its cache requests, element arrays and value pattern, and user32's window listing, so that a
// Windows backend forwards each call and the simulated one here can stand behind it. Every call
// reports success or an HRESULT-style code; a call that succeeds with a null object is the
// caller's "HRESULT 0" case.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio/audio_system.hpp"

namespace vornu::platform::uia {

using audio::Hresult;
using audio::MonoTime;
using audio::Result;

namespace hr {
using namespace audio::hr;
inline constexpr Hresult element_not_available{0x8004'0201};  // UIA_E_ELEMENTNOTAVAILABLE
inline constexpr Hresult not_supported{0x8004'0204};          // UIA_E_NOTSUPPORTED
inline constexpr Hresult timeout{0x8013'1505};                // UIA_E_TIMEOUT
inline constexpr Hresult rpc_disconnected{0x8001'0108};       // RPC_E_DISCONNECTED
}  // namespace hr

using WindowHandle = std::uint64_t;

enum class PropertyId : std::int32_t {
  ControlType = 30003,
  LocalizedControlType = 30004,
  Name = 30005,
  AutomationId = 30011,
  ClassName = 30012,
  HelpText = 30013,
  FrameworkId = 30024,
};

inline constexpr std::int32_t button_control_type = 50000;
inline constexpr std::int32_t split_button_control_type = 50031;
inline constexpr std::int32_t document_control_type = 50030;

enum class TreeScope : std::uint32_t { Element = 0x1, Children = 0x2, Descendants = 0x4, Subtree = 0x7 };

// A property condition's value: a control type id or a text.
using PropertyValue = std::variant<std::int32_t, std::u16string>;

class Condition {
 public:
  virtual ~Condition() = default;
};

class CacheRequest {
 public:
  virtual ~CacheRequest() = default;
  virtual Hresult add_property(PropertyId id) = 0;
  virtual Hresult set_tree_filter(std::shared_ptr<Condition> condition) = 0;
  virtual Hresult set_tree_scope(TreeScope scope) = 0;
};

// Elements, their arrays and value patterns are counted references, as COM's objects are: a Ref
// adds a reference when copied and releases one when dropped, and the object goes (or is reused)
// at its last release. A backend's count need only be as safe as its use: one reader, one thread.
class Counted {
 public:
  virtual void add_ref() noexcept = 0;
  virtual void release() noexcept = 0;

 protected:
  ~Counted() = default;
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: a null reference, as a call that yields no object gives
  // Takes over a reference the caller already holds, as a COM out parameter hands one over.
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->add_ref();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U> o) noexcept : p_(o.detach()) {}  // NOLINT: as a derived pointer converts
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* detach() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

class Element;

// IUIAutomationElementArray: items are fetched one by one, so a huge array costs only what is read.
class ElementArray : public Counted {
 public:
  virtual Result<std::int32_t> length() = 0;
  virtual Result<Ref<Element>> item(std::int32_t index) = 0;

 protected:
  ~ElementArray() = default;
};

// The text properties a cached subtree holds for each element, in this order.
inline constexpr std::array<PropertyId, 6> subtree_text_properties = {
    PropertyId::Name,     PropertyId::AutomationId, PropertyId::ClassName, PropertyId::LocalizedControlType,
    PropertyId::HelpText, PropertyId::FrameworkId};

// One element of a cached subtree: its cached control type id and texts (empty: the property
// holds nothing or was not requested), and where its own subtree ends in the pre-order list, so
// that its children are the elements from the next one up to there, each followed by its own.
struct CachedNode {
  std::int32_t control_type = 0;
  std::uint32_t end = 0;
  std::array<std::u16string_view, subtree_text_properties.size()> texts;
};

// What one BuildUpdatedCache with TreeScope_Subtree cached: the element and its descendants in
// the request's view, in pre-order, root first, as GetCachedChildren lists them. Reading it takes
// no further call; its texts stay valid until its last release.
class CachedSubtree : public Counted {
 public:
  virtual std::span<const CachedNode> nodes() = 0;
  // The element at `index`, for the calls the cache does not answer.
  virtual Result<Ref<Element>> element(std::uint32_t index) = 0;

 protected:
  ~CachedSubtree() = default;
};

class ValuePattern : public Counted {
 public:
  virtual Result<std::u16string> current_value() = 0;

 protected:
  ~ValuePattern() = default;
};

class Element : public Counted {
 public:
  // Cached values of the last cache request; the control type id, and the texts as UTF-16
  // exactly as the provider gave them (lone surrogates included). A text stays valid until the
  // next call on this element or its last release (a backend may keep the property's string
  // until then); an empty text is a property that holds nothing.
  virtual Result<std::int32_t> cached_control_type() = 0;
  virtual Result<std::u16string_view> cached_text(PropertyId id) = 0;
  virtual Result<Ref<Element>> build_updated_cache(const CacheRequest& request) = 0;
  // One call for the whole subtree, with a request of TreeScope::Subtree; fails (UIA_E_TIMEOUT)
  // rather than list more than `most` elements, as a provider that large runs out of time.
  virtual Result<Ref<CachedSubtree>> build_cached_subtree(const CacheRequest& request, std::uint32_t most) = 0;
  // Null when the element has no cached children.
  virtual Result<Ref<ElementArray>> cached_children() = 0;
  // Null when the element does not support the value pattern.
  virtual Result<Ref<ValuePattern>> value_pattern() = 0;
  // Null when nothing matches.
  virtual Result<Ref<Element>> find_first_build_cache(TreeScope scope, const Condition& condition,
                                                      const CacheRequest& request) = 0;

 protected:
  ~Element() = default;
};

class Automation {
 public:
  virtual ~Automation() = default;
  // IUIAutomation2; no_interface where only IUIAutomation is there.
  virtual Hresult set_connection_timeout(std::chrono::milliseconds t) = 0;
  virtual Hresult set_transaction_timeout(std::chrono::milliseconds t) = 0;
  virtual Result<std::shared_ptr<Condition>> control_view_condition() = 0;
  virtual Result<std::shared_ptr<Condition>> raw_view_condition() = 0;
  virtual Result<std::shared_ptr<CacheRequest>> create_cache_request() = 0;
  virtual Result<Ref<Element>> element_from_handle_build_cache(WindowHandle window, const CacheRequest& request) = 0;
  virtual Result<std::shared_ptr<Condition>> create_property_condition(PropertyId id, PropertyValue value,
                                                                       bool ignore_case) = 0;
  virtual Result<std::shared_ptr<Condition>> create_or_condition(std::vector<std::shared_ptr<Condition>> any) = 0;
  virtual Result<std::shared_ptr<Condition>> create_and_condition(std::shared_ptr<Condition> a,
                                                                  std::shared_ptr<Condition> b) = 0;
};

// COM on the calling thread, its priority, the automation object, and the user32 window calls.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual Hresult com_initialize_multithreaded() = 0;
  virtual void com_uninitialize() = 0;
  // SetThreadPriority to below normal; the HRESULT of the last error on failure.
  virtual Hresult lower_thread_priority() = 0;
  virtual Result<std::unique_ptr<Automation>> create_automation() = 0;

  // EnumWindows: `visit` returns false to stop; a failure code when the enumeration failed
  // (the windows visited so far stand).
  virtual Hresult enum_windows(const std::function<bool(WindowHandle)>& visit) = 0;
  virtual WindowHandle foreground_window() = 0;  // 0 when there is none
  virtual std::uint32_t window_process_id(WindowHandle window) = 0;  // 0 when unknown
  virtual bool is_window_visible(WindowHandle window) = 0;
  // GetWindowTextW / GetClassNameW into room for `room` units: the units written, 0 or less on failure.
  virtual std::int32_t window_text(WindowHandle window, std::u16string& out, std::int32_t room) = 0;
  virtual std::int32_t class_name(WindowHandle window, std::u16string& out, std::int32_t room) = 0;

  virtual MonoTime now() = 0;
};

}  // namespace vornu::platform::uia

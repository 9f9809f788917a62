#pragma once
// UI Automation and the window calls the meeting-window reader uses, shaped after IUIAutomation,
// its cache requests, element arrays and value pattern, and user32's window listing, so that a
// Windows backend forwards each call and the simulated one here can stand behind it. Every call
// reports success or an HRESULT-style code; a call that succeeds with a null object is the
// caller's "HRESULT 0" case.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
inline constexpr Hresult timeout{0x8004'0204};                // UIA_E_TIMEOUT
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

class Element;

// IUIAutomationElementArray: items are fetched one by one, so a huge array costs only what is read.
class ElementArray {
 public:
  virtual ~ElementArray() = default;
  virtual Result<std::int32_t> length() = 0;
  virtual Result<std::shared_ptr<Element>> item(std::int32_t index) = 0;
};

class ValuePattern {
 public:
  virtual ~ValuePattern() = default;
  virtual Result<std::u16string> current_value() = 0;
};

class Element {
 public:
  virtual ~Element() = default;
  // Cached values of the last cache request; the control type id, and the texts as UTF-16
  // exactly as the provider gave them (lone surrogates included).
  virtual Result<std::int32_t> cached_control_type() = 0;
  virtual Result<std::u16string> cached_text(PropertyId id) = 0;
  virtual Result<std::shared_ptr<Element>> build_updated_cache(const CacheRequest& request) = 0;
  // Null when the element has no cached children.
  virtual Result<std::shared_ptr<ElementArray>> cached_children() = 0;
  // Null when the element does not support the value pattern.
  virtual Result<std::shared_ptr<ValuePattern>> value_pattern() = 0;
  // Null when nothing matches.
  virtual Result<std::shared_ptr<Element>> find_first_build_cache(TreeScope scope, const Condition& condition,
                                                                  const CacheRequest& request) = 0;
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
  virtual Result<std::shared_ptr<Element>> element_from_handle_build_cache(WindowHandle window,
                                                                           const CacheRequest& request) = 0;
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

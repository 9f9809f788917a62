// The declarations of uia_com.hpp against the numbers of the ABI reference (abi_table.hpp): every
// slot the program calls at its place, every table as long as its interface, every IID equal.
// Nothing here runs; a mismatch stops the build.
#include <cstddef>
#include <string_view>

#include "platform/uia/automation.hpp"
#include "platform/uia/windows/abi_table.hpp"
#include "platform/uia/windows/uia_com.hpp"

namespace vornu::platform::uia::windows::com {
namespace {

constexpr int slot_of(std::string_view owner, std::string_view method) {
  for (const auto& s : abi::slots) {
    if (s.owner == owner && s.method == method) return s.slot;
  }
  return -1;
}

constexpr const abi::Interface* interface_of(std::string_view name) {
  for (const auto& i : abi::interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

constexpr std::size_t table_size(std::string_view name) {
  const abi::Interface* i = interface_of(name);
  return i ? std::size_t(i->last_slot + 1) * sizeof(void*) : 0;
}

constexpr std::uint32_t hex(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    const std::uint32_t d = c >= '0' && c <= '9' ? std::uint32_t(c - '0')
                            : c >= 'a' && c <= 'f' ? std::uint32_t(c - 'a' + 10)
                            : c >= 'A' && c <= 'F' ? std::uint32_t(c - 'A' + 10)
                                                   : 0xFFu;
    if (d > 15) return 0xFFFF'FFFFu;
    v = v * 16 + d;
  }
  return v;
}

// The text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the last eight bytes in text order.
constexpr bool same_guid(const GUID& g, std::string_view text) {
  if (text.size() != 36) return false;
  if (g.Data1 != hex(text.substr(0, 8)) || g.Data2 != hex(text.substr(9, 4)) || g.Data3 != hex(text.substr(14, 4))) {
    return false;
  }
  const std::size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (g.Data4[i] != hex(text.substr(at[i], 2))) return false;
  }
  return true;
}

constexpr bool same_iid(const GUID& g, std::string_view name) {
  const abi::Interface* i = interface_of(name);
  return i && same_guid(g, i->iid);
}

constexpr std::uint32_t number(std::string_view name) {
  for (const auto& n : abi::numbers) {
    if (n.name == name) return n.value;
  }
  return 0;
}

#define VORNU_SLOT(Iface, Method)                                                            \
  static_assert(offsetof(Iface##Vtbl, Method) == std::size_t(slot_of(#Iface, #Method)) * sizeof(void*), \
                #Iface "::" #Method " is not at its slot")
// A derived interface's table holds its base's first.
#define VORNU_BASE_SLOT(Iface, Base, Method)                                                        \
  static_assert(offsetof(Iface##Vtbl, base) + offsetof(Base##Vtbl, Method) ==                      \
                    std::size_t(slot_of(#Base, #Method)) * sizeof(void*),                          \
                #Iface "::" #Method " is not at its slot")
#define VORNU_SIZE(Iface) static_assert(sizeof(Iface##Vtbl) == table_size(#Iface), #Iface " has the wrong length")

VORNU_SLOT(IUIAutomation, ElementFromHandleBuildCache);
VORNU_SLOT(IUIAutomation, get_RawViewCondition);
VORNU_SLOT(IUIAutomation, get_ControlViewCondition);
VORNU_SLOT(IUIAutomation, CreateCacheRequest);
VORNU_SLOT(IUIAutomation, CreatePropertyCondition);
VORNU_SLOT(IUIAutomation, CreatePropertyConditionEx);
VORNU_SLOT(IUIAutomation, CreateAndCondition);
VORNU_SLOT(IUIAutomation, CreateOrCondition);
VORNU_SLOT(IUIAutomation, CreateOrConditionFromNativeArray);
VORNU_SIZE(IUIAutomation);

VORNU_BASE_SLOT(IUIAutomation2, IUIAutomation, ElementFromHandleBuildCache);
VORNU_BASE_SLOT(IUIAutomation2, IUIAutomation, CreateOrConditionFromNativeArray);
VORNU_SLOT(IUIAutomation2, put_ConnectionTimeout);
VORNU_SLOT(IUIAutomation2, put_TransactionTimeout);
VORNU_SIZE(IUIAutomation2);
static_assert(offsetof(IUIAutomation2Vtbl, base) == 0 &&
              sizeof(IUIAutomationVtbl) == std::size_t(interface_of("IUIAutomation2")->first_slot) * sizeof(void*));

VORNU_SLOT(IUIAutomationElement, FindFirstBuildCache);
VORNU_SLOT(IUIAutomationElement, BuildUpdatedCache);
VORNU_SLOT(IUIAutomationElement, GetCurrentPatternAs);
VORNU_SLOT(IUIAutomationElement, GetCachedChildren);
VORNU_SLOT(IUIAutomationElement, get_CachedControlType);
VORNU_SLOT(IUIAutomationElement, get_CachedLocalizedControlType);
VORNU_SLOT(IUIAutomationElement, get_CachedName);
VORNU_SLOT(IUIAutomationElement, get_CachedAutomationId);
VORNU_SLOT(IUIAutomationElement, get_CachedClassName);
VORNU_SLOT(IUIAutomationElement, get_CachedHelpText);
VORNU_SLOT(IUIAutomationElement, get_CachedFrameworkId);
VORNU_SIZE(IUIAutomationElement);

VORNU_SLOT(IUIAutomationElementArray, get_Length);
VORNU_SLOT(IUIAutomationElementArray, GetElement);
VORNU_SIZE(IUIAutomationElementArray);

VORNU_SIZE(IUIAutomationCondition);

VORNU_SLOT(IUIAutomationCacheRequest, AddProperty);
VORNU_SLOT(IUIAutomationCacheRequest, put_TreeScope);
VORNU_SLOT(IUIAutomationCacheRequest, put_TreeFilter);
VORNU_SIZE(IUIAutomationCacheRequest);

VORNU_SLOT(IUIAutomationValuePattern, get_CurrentValue);
VORNU_SIZE(IUIAutomationValuePattern);

// IUnknown's three first everywhere.
static_assert(offsetof(IUIAutomationElementVtbl, QueryInterface) == 0 &&
              offsetof(IUIAutomationElementVtbl, AddRef) == sizeof(void*) &&
              offsetof(IUIAutomationElementVtbl, Release) == 2 * sizeof(void*));
static_assert(offsetof(IUIAutomationCacheRequestVtbl, Release) == 2 * sizeof(void*) &&
              offsetof(IUIAutomationVtbl, Release) == 2 * sizeof(void*));

static_assert(same_iid(iid_iuiautomation, "IUIAutomation"));
static_assert(same_iid(iid_iuiautomation2, "IUIAutomation2"));
static_assert(same_iid(iid_iuiautomationelement, "IUIAutomationElement"));
static_assert(same_iid(iid_iuiautomationelementarray, "IUIAutomationElementArray"));
static_assert(same_iid(iid_iuiautomationcondition, "IUIAutomationCondition"));
static_assert(same_iid(iid_iuiautomationcacherequest, "IUIAutomationCacheRequest"));
static_assert(same_iid(iid_iuiautomationvaluepattern, "IUIAutomationValuePattern"));
static_assert(abi::classes[1].name == "CUIAutomation8" && same_guid(clsid_cuiautomation8, abi::classes[1].clsid));
static_assert(same_guid(iid_iunknown, "00000000-0000-0000-c000-000000000046"));

static_assert(value_pattern_id == int(number("UIA_ValuePatternId")));
static_assert(number("UIA_E_TIMEOUT") == 0x8013'1505u && number("UIA_E_ELEMENTNOTAVAILABLE") == 0x8004'0201u);

// The interface's ids are UI Automation's.
static_assert(int(PropertyId::ControlType) == int(number("UIA_ControlTypePropertyId")));
static_assert(int(PropertyId::LocalizedControlType) == int(number("UIA_LocalizedControlTypePropertyId")));
static_assert(int(PropertyId::Name) == int(number("UIA_NamePropertyId")));
static_assert(int(PropertyId::AutomationId) == int(number("UIA_AutomationIdPropertyId")));
static_assert(int(PropertyId::ClassName) == int(number("UIA_ClassNamePropertyId")));
static_assert(int(PropertyId::HelpText) == int(number("UIA_HelpTextPropertyId")));
static_assert(int(PropertyId::FrameworkId) == int(number("UIA_FrameworkIdPropertyId")));
static_assert(button_control_type == int(number("UIA_ButtonControlTypeId")));
static_assert(split_button_control_type == int(number("UIA_SplitButtonControlTypeId")));
static_assert(hr::timeout.value == number("UIA_E_TIMEOUT"));
static_assert(hr::not_supported.value == number("UIA_E_NOTSUPPORTED"));
static_assert(hr::element_not_available.value == number("UIA_E_ELEMENTNOTAVAILABLE"));
static_assert(hr::rpc_disconnected.value == number("RPC_E_DISCONNECTED"));

// The by-value and fixed-size types the tables take.
static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(int) == 4);
static_assert(sizeof(VARIANT) == (sizeof(void*) == 8 ? 24 : 16));
static_assert(sizeof(UIA_HWND) == sizeof(HWND));

}  // namespace
}  // namespace vornu::platform::uia::windows::com

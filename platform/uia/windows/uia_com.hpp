#pragma once
// Our own declarations of the UI Automation client interfaces the meeting-window reader calls
// (mingw-w64 has only the identifiers). Each interface is a plain table of function pointers in
// vtable order, so that every slot's offset can be checked when compiling (uia_com_checks.cpp);
// slots nothing calls are placeholders. The same tables serve our own implementations (the tests'
// fake), which fill them with static functions.
#include <windows.h>
#include <oleauto.h>

#include <cstdint>

#include "platform/windows/com.hpp"

namespace vornu::platform::uia::windows::com {

using PROPERTYID = int;
using PATTERNID = int;
using CONTROLTYPEID = int;
using UIA_HWND = void*;
using TreeScope = int;               // flags: Element 1, Children 2, Descendants 4, Subtree 7
using PropertyConditionFlags = int;  // None 0, IgnoreCase 1

// A slot nothing here calls: only its place counts.
using Unused = void*;

inline constexpr GUID clsid_cuiautomation8{0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
inline constexpr GUID iid_iunknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID iid_iuiautomation{0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr GUID iid_iuiautomation2{0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};
inline constexpr GUID iid_iuiautomationelement{0xd22108aa, 0x8ac5, 0x49a5, {0x83, 0x7b, 0x37, 0xbb, 0xb3, 0xd7, 0x59, 0x1e}};
inline constexpr GUID iid_iuiautomationelementarray{0x14314595, 0xb4bc, 0x4055, {0x95, 0xf2, 0x58, 0xf2, 0xe4, 0x2c, 0x98, 0x55}};
inline constexpr GUID iid_iuiautomationcondition{0x352ffba8, 0x0973, 0x437c, {0xa6, 0x1f, 0xf6, 0x4c, 0xaf, 0xd8, 0x1d, 0xf9}};
inline constexpr GUID iid_iuiautomationcacherequest{0xb32a92b5, 0xbc25, 0x4078, {0x9c, 0x08, 0xd7, 0xee, 0x95, 0xc4, 0x8e, 0x03}};
inline constexpr GUID iid_iuiautomationvaluepattern{0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};

inline constexpr PATTERNID value_pattern_id = 10002;                    // UIA_ValuePatternId
inline constexpr PropertyConditionFlags property_condition_ignore_case = 1;
inline constexpr DWORD clsctx_inproc_server = 1;

struct IUIAutomation;
struct IUIAutomation2;
struct IUIAutomationElement;
struct IUIAutomationElementArray;
struct IUIAutomationCondition;
struct IUIAutomationCacheRequest;
struct IUIAutomationValuePattern;

#define VORNU_COM_IUNKNOWN(Self)                                            \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**);       \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self*);                                  \
  ULONG(STDMETHODCALLTYPE* Release)(Self*)

struct IUIAutomationVtbl {
  VORNU_COM_IUNKNOWN(IUIAutomation);
  Unused unused_3_9[7];  // CompareElements … GetRootElementBuildCache
  HRESULT(STDMETHODCALLTYPE* ElementFromHandleBuildCache)(IUIAutomation*, UIA_HWND, IUIAutomationCacheRequest*,
                                                           IUIAutomationElement**);
  Unused unused_11_16[6];  // ElementFromPointBuildCache … get_RawViewWalker
  HRESULT(STDMETHODCALLTYPE* get_RawViewCondition)(IUIAutomation*, IUIAutomationCondition**);
  HRESULT(STDMETHODCALLTYPE* get_ControlViewCondition)(IUIAutomation*, IUIAutomationCondition**);
  Unused unused_19;  // get_ContentViewCondition
  HRESULT(STDMETHODCALLTYPE* CreateCacheRequest)(IUIAutomation*, IUIAutomationCacheRequest**);
  Unused unused_21_22[2];  // CreateTrueCondition, CreateFalseCondition
  // The VARIANT goes by value (on x64 as a pointer to the caller's copy).
  HRESULT(STDMETHODCALLTYPE* CreatePropertyCondition)(IUIAutomation*, PROPERTYID, VARIANT, IUIAutomationCondition**);
  HRESULT(STDMETHODCALLTYPE* CreatePropertyConditionEx)(IUIAutomation*, PROPERTYID, VARIANT, PropertyConditionFlags,
                                                         IUIAutomationCondition**);
  HRESULT(STDMETHODCALLTYPE* CreateAndCondition)(IUIAutomation*, IUIAutomationCondition*, IUIAutomationCondition*,
                                                  IUIAutomationCondition**);
  Unused unused_26_27[2];  // CreateAndConditionFromArray, CreateAndConditionFromNativeArray
  HRESULT(STDMETHODCALLTYPE* CreateOrCondition)(IUIAutomation*, IUIAutomationCondition*, IUIAutomationCondition*,
                                                 IUIAutomationCondition**);
  Unused unused_29;  // CreateOrConditionFromArray
  HRESULT(STDMETHODCALLTYPE* CreateOrConditionFromNativeArray)(IUIAutomation*, IUIAutomationCondition**, int,
                                                                IUIAutomationCondition**);
  Unused unused_31_57[27];  // CreateNotCondition … ElementFromIAccessibleBuildCache
};
struct IUIAutomation {
  const IUIAutomationVtbl* lpVtbl;
};

struct IUIAutomation2Vtbl {
  IUIAutomationVtbl base;
  Unused unused_58_60[3];  // get_AutoSetFocus, put_AutoSetFocus, get_ConnectionTimeout
  HRESULT(STDMETHODCALLTYPE* put_ConnectionTimeout)(IUIAutomation2*, DWORD);
  Unused unused_62;  // get_TransactionTimeout
  HRESULT(STDMETHODCALLTYPE* put_TransactionTimeout)(IUIAutomation2*, DWORD);
};
struct IUIAutomation2 {
  const IUIAutomation2Vtbl* lpVtbl;
};

struct IUIAutomationElementVtbl {
  VORNU_COM_IUNKNOWN(IUIAutomationElement);
  Unused unused_3_6[4];  // SetFocus … FindAll
  HRESULT(STDMETHODCALLTYPE* FindFirstBuildCache)(IUIAutomationElement*, TreeScope, IUIAutomationCondition*,
                                                   IUIAutomationCacheRequest*, IUIAutomationElement**);
  Unused unused_8;  // FindAllBuildCache
  HRESULT(STDMETHODCALLTYPE* BuildUpdatedCache)(IUIAutomationElement*, IUIAutomationCacheRequest*,
                                                 IUIAutomationElement**);
  Unused unused_10_13[4];  // GetCurrentPropertyValue … GetCachedPropertyValueEx
  HRESULT(STDMETHODCALLTYPE* GetCurrentPatternAs)(IUIAutomationElement*, PATTERNID, REFIID, void**);
  Unused unused_15_18[4];  // GetCachedPatternAs … GetCachedParent
  HRESULT(STDMETHODCALLTYPE* GetCachedChildren)(IUIAutomationElement*, IUIAutomationElementArray**);
  Unused unused_20_52[33];  // the 32 get_Current… getters, then get_CachedProcessId
  HRESULT(STDMETHODCALLTYPE* get_CachedControlType)(IUIAutomationElement*, CONTROLTYPEID*);
  HRESULT(STDMETHODCALLTYPE* get_CachedLocalizedControlType)(IUIAutomationElement*, BSTR*);
  HRESULT(STDMETHODCALLTYPE* get_CachedName)(IUIAutomationElement*, BSTR*);
  Unused unused_56_60[5];  // get_CachedAcceleratorKey … get_CachedIsEnabled
  HRESULT(STDMETHODCALLTYPE* get_CachedAutomationId)(IUIAutomationElement*, BSTR*);
  HRESULT(STDMETHODCALLTYPE* get_CachedClassName)(IUIAutomationElement*, BSTR*);
  HRESULT(STDMETHODCALLTYPE* get_CachedHelpText)(IUIAutomationElement*, BSTR*);
  Unused unused_64_71[8];  // get_CachedCulture … get_CachedOrientation
  HRESULT(STDMETHODCALLTYPE* get_CachedFrameworkId)(IUIAutomationElement*, BSTR*);
  Unused unused_73_84[12];  // get_CachedIsRequiredForForm … GetClickablePoint
};
struct IUIAutomationElement {
  const IUIAutomationElementVtbl* lpVtbl;
};

struct IUIAutomationElementArrayVtbl {
  VORNU_COM_IUNKNOWN(IUIAutomationElementArray);
  HRESULT(STDMETHODCALLTYPE* get_Length)(IUIAutomationElementArray*, int*);
  HRESULT(STDMETHODCALLTYPE* GetElement)(IUIAutomationElementArray*, int, IUIAutomationElement**);
};
struct IUIAutomationElementArray {
  const IUIAutomationElementArrayVtbl* lpVtbl;
};

// No methods of its own: the reader only passes conditions on.
struct IUIAutomationConditionVtbl {
  VORNU_COM_IUNKNOWN(IUIAutomationCondition);
};
struct IUIAutomationCondition {
  const IUIAutomationConditionVtbl* lpVtbl;
};

struct IUIAutomationCacheRequestVtbl {
  VORNU_COM_IUNKNOWN(IUIAutomationCacheRequest);
  HRESULT(STDMETHODCALLTYPE* AddProperty)(IUIAutomationCacheRequest*, PROPERTYID);
  Unused unused_4_6[3];  // AddPattern, Clone, get_TreeScope
  HRESULT(STDMETHODCALLTYPE* put_TreeScope)(IUIAutomationCacheRequest*, TreeScope);
  Unused unused_8;  // get_TreeFilter
  HRESULT(STDMETHODCALLTYPE* put_TreeFilter)(IUIAutomationCacheRequest*, IUIAutomationCondition*);
  Unused unused_10_11[2];  // get_/put_AutomationElementMode
};
struct IUIAutomationCacheRequest {
  const IUIAutomationCacheRequestVtbl* lpVtbl;
};

struct IUIAutomationValuePatternVtbl {
  VORNU_COM_IUNKNOWN(IUIAutomationValuePattern);
  Unused unused_3;  // SetValue
  HRESULT(STDMETHODCALLTYPE* get_CurrentValue)(IUIAutomationValuePattern*, BSTR*);
  Unused unused_5_7[3];  // get_CurrentIsReadOnly, get_CachedValue, get_CachedIsReadOnly
};
struct IUIAutomationValuePattern {
  const IUIAutomationValuePatternVtbl* lpVtbl;
};

#undef VORNU_COM_IUNKNOWN

// A call through a table: call(p, &IUIAutomationVtbl::CreateCacheRequest, &out).
template <class T, class Vtbl, class F, class... A>
inline HRESULT call(T* self, F Vtbl::*slot, A&&... args) {
  return (self->lpVtbl->*slot)(self, static_cast<A&&>(args)...);
}
inline void add_ref(void* self) { platform::windows::com_add_ref(self); }
inline void release(void* self) { platform::windows::com_release(self); }

}  // namespace vornu::platform::uia::windows::com

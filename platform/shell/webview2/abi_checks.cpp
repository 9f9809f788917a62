// The declarations against the generated table of the ABI reference: for every interface
// declared with a body, its IID and its vtable's size; for every method it names, its byte
// offset. A slot moved, missing or doubled, or an IID mistyped, stops the build here.
#include <cstddef>
#include <type_traits>

#include "platform/shell/webview2/abi.hpp"
#include "platform/shell/webview2/abi_table.hpp"

namespace vornu::wv2 {
namespace {

// The offsets below are multiples of sizeof(void*) and would scale with a 32-bit build too; this
// line confines the checks to 64-bit builds, where slot 3 lies at byte 24.
static_assert(sizeof(void*) == 8, "the declarations are checked for 64-bit builds");
// These types cross the COM boundary by value or through pointers, so each must have the size the
// runtime works with: BOOL is a four-byte int and not a one-byte bool, RECT is four 32-bit LONGs,
// and the token holds one 64-bit value.
static_assert(sizeof(BOOL) == 4 && sizeof(RECT) == 16 && sizeof(EventRegistrationToken) == 8);
// The runtime takes these enums as 32-bit values and its getters write four bytes through a
// pointer to one. A narrower underlying type would let such a write run past the caller's
// variable.
static_assert(sizeof(WebResourceContext) == 4 && sizeof(PermissionKind) == 4 && sizeof(PermissionState) == 4 &&
              sizeof(MoveFocusReason) == 4 && sizeof(ProcessFailedKind) == 4);

// The vtable struct that VtblOf pairs with I. It is void for an interface without a vtable body,
// and the checks below test for that before they touch a member.
template <class I>
using Vtbl = typename VtblOf<I>::type;

template <class I>
constexpr bool declared = !std::is_void_v<Vtbl<I>>;

// Compares the declared IID with the table's row. An interface without an IidOf value passes, so
// giving one a value later brings it under the check with no change here.
template <class I>
constexpr bool iid_is(const GUID& g) {
  if constexpr (requires { IidOf<I>::value; }) return same_guid(IidOf<I>::value, g);
  else return true;  // named only: never asked for by IID here
}

// Slots count from zero, so the size is one pointer more than the last slot: a vtable ending at
// slot 3 must measure 4 * 8 = 32 bytes. This catches an entry added or lost at the end, where the
// offsets of the members before it stay right.
template <class I>
constexpr bool size_is(std::size_t last_slot) {
  if constexpr (declared<I>) return sizeof(Vtbl<I>) == (last_slot + 1) * sizeof(void*);
  else return true;
}

// Each row names a member; the lambda answers true for a member the declaration leaves out.
#define VORNU_WV2_INTERFACE(I, base, first, last, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)             \
  static_assert(iid_is<I>(GUID{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}), #I ": IID differs from the table"); \
  static_assert(size_is<I>(last), #I ": the vtable does not end at slot " #last);
// V is a template parameter of the lambda so that the branches not taken are discarded and the
// requires tests can fail quietly. A member is looked for in the vtable itself, then in its
// embedded `base`, where the two offsets add up. The row for slot 5, for example, demands byte 40
// whether the member is the struct's own or inherited.
#define VORNU_WV2_SLOT(I, M, S)                                                            \
  static_assert([]<class V = Vtbl<I>>() {                                                  \
    if constexpr (std::is_void_v<V>) return true;                                          \
    else if constexpr (requires(V v) { v.M; }) return offsetof(V, M) == (S) * sizeof(void*); \
    else if constexpr (requires(V v) { v.base.M; })                                        \
      return offsetof(V, base) + offsetof(decltype(V::base), M) == (S) * sizeof(void*);    \
    else return true;                                                                      \
  }(), #I "::" #M " is not in slot " #S);
#include "platform/shell/webview2/abi_table.inc"
#undef VORNU_WV2_INTERFACE
#undef VORNU_WV2_SLOT

// The handlers all share InvokeVtbl; its one slot.
static_assert(offsetof(ICoreWebView2NavigationStartingEventHandler::Vtbl, Invoke) == 3 * sizeof(void*));

// Not in the reference's tables (Microsoft's reference page: one method, get_ProcessFailedKind,
// on IUnknown): checked here by hand.
static_assert(offsetof(ICoreWebView2ProcessFailedEventArgsVtbl, get_ProcessFailedKind) == 3 * sizeof(void*));
// The offset alone would not show a surplus entry. The three IUnknown slots and the getter make
// four pointers, 32 bytes.
static_assert(sizeof(ICoreWebView2ProcessFailedEventArgsVtbl) == 4 * sizeof(void*));

// Every member the declarations name is a row of the table (a misspelt name would otherwise
// pass the row checks above unnoticed), at the table's slot.
#define VORNU_WV2_NAMED(I, M)                                                                        \
  static_assert(table::slot_of(#I, #M) >= 0, #I "::" #M " is not in the table");                    \
  static_assert(offsetof(Vtbl<I>, M) == static_cast<std::size_t>(table::slot_of(#I, #M)) * sizeof(void*), \
                #I "::" #M " is not in its slot");
// Nothing enumerates the members of a declaration, so a member added there needs a row here as
// well. The row's own spelling is turned into strings and looked up with slot_of, whose -1 for an
// unknown name trips the first assertion. The offset is taken straight from Vtbl<I>, so a row must
// name the interface that declares the member itself, not one that inherits it through `base`.
VORNU_WV2_NAMED(ICoreWebView2Environment, CreateCoreWebView2Controller)
VORNU_WV2_NAMED(ICoreWebView2Environment, CreateWebResourceResponse)
VORNU_WV2_NAMED(ICoreWebView2Environment, get_BrowserVersionString)
VORNU_WV2_NAMED(ICoreWebView2Controller, put_IsVisible)
VORNU_WV2_NAMED(ICoreWebView2Controller, put_Bounds)
VORNU_WV2_NAMED(ICoreWebView2Controller, MoveFocus)
VORNU_WV2_NAMED(ICoreWebView2Controller, NotifyParentWindowPositionChanged)
VORNU_WV2_NAMED(ICoreWebView2Controller, Close)
VORNU_WV2_NAMED(ICoreWebView2Controller, get_CoreWebView2)
VORNU_WV2_NAMED(ICoreWebView2, get_Settings)
VORNU_WV2_NAMED(ICoreWebView2, get_Source)
VORNU_WV2_NAMED(ICoreWebView2, Navigate)
VORNU_WV2_NAMED(ICoreWebView2, add_NavigationStarting)
VORNU_WV2_NAMED(ICoreWebView2, remove_NavigationStarting)
VORNU_WV2_NAMED(ICoreWebView2, add_NavigationCompleted)
VORNU_WV2_NAMED(ICoreWebView2, remove_NavigationCompleted)
VORNU_WV2_NAMED(ICoreWebView2, add_PermissionRequested)
VORNU_WV2_NAMED(ICoreWebView2, remove_PermissionRequested)
VORNU_WV2_NAMED(ICoreWebView2, add_ProcessFailed)
VORNU_WV2_NAMED(ICoreWebView2, remove_ProcessFailed)
VORNU_WV2_NAMED(ICoreWebView2, AddScriptToExecuteOnDocumentCreated)
VORNU_WV2_NAMED(ICoreWebView2, ExecuteScript)
VORNU_WV2_NAMED(ICoreWebView2, Reload)
VORNU_WV2_NAMED(ICoreWebView2, PostWebMessageAsString)
VORNU_WV2_NAMED(ICoreWebView2, add_WebMessageReceived)
VORNU_WV2_NAMED(ICoreWebView2, remove_WebMessageReceived)
VORNU_WV2_NAMED(ICoreWebView2, add_NewWindowRequested)
VORNU_WV2_NAMED(ICoreWebView2, remove_NewWindowRequested)
VORNU_WV2_NAMED(ICoreWebView2, add_WebResourceRequested)
VORNU_WV2_NAMED(ICoreWebView2, remove_WebResourceRequested)
VORNU_WV2_NAMED(ICoreWebView2, AddWebResourceRequestedFilter)
VORNU_WV2_NAMED(ICoreWebView2_2, get_CookieManager)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_IsScriptEnabled)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_IsWebMessageEnabled)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_IsStatusBarEnabled)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_AreDevToolsEnabled)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_AreHostObjectsAllowed)
VORNU_WV2_NAMED(ICoreWebView2Settings, put_IsZoomControlEnabled)
VORNU_WV2_NAMED(ICoreWebView2CookieManager, CreateCookie)
VORNU_WV2_NAMED(ICoreWebView2CookieManager, GetCookies)
VORNU_WV2_NAMED(ICoreWebView2CookieManager, AddOrUpdateCookie)
VORNU_WV2_NAMED(ICoreWebView2Cookie, get_Name)
VORNU_WV2_NAMED(ICoreWebView2Cookie, get_Value)
VORNU_WV2_NAMED(ICoreWebView2Cookie, put_Expires)
VORNU_WV2_NAMED(ICoreWebView2Cookie, put_IsHttpOnly)
VORNU_WV2_NAMED(ICoreWebView2Cookie, put_IsSecure)
VORNU_WV2_NAMED(ICoreWebView2CookieList, get_Count)
VORNU_WV2_NAMED(ICoreWebView2CookieList, GetValueAtIndex)
VORNU_WV2_NAMED(ICoreWebView2NavigationStartingEventArgs, get_Uri)
VORNU_WV2_NAMED(ICoreWebView2NavigationStartingEventArgs, put_Cancel)
VORNU_WV2_NAMED(ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess)
VORNU_WV2_NAMED(ICoreWebView2NavigationCompletedEventArgs, get_WebErrorStatus)
VORNU_WV2_NAMED(ICoreWebView2WebMessageReceivedEventArgs, get_Source)
VORNU_WV2_NAMED(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString)
VORNU_WV2_NAMED(ICoreWebView2NewWindowRequestedEventArgs, get_Uri)
VORNU_WV2_NAMED(ICoreWebView2NewWindowRequestedEventArgs, put_Handled)
VORNU_WV2_NAMED(ICoreWebView2NewWindowRequestedEventArgs, get_WindowFeatures)
VORNU_WV2_NAMED(ICoreWebView2WindowFeatures, get_HasPosition)
VORNU_WV2_NAMED(ICoreWebView2WindowFeatures, get_HasSize)
VORNU_WV2_NAMED(ICoreWebView2WindowFeatures, get_Left)
VORNU_WV2_NAMED(ICoreWebView2WindowFeatures, get_Top)
VORNU_WV2_NAMED(ICoreWebView2WindowFeatures, get_Height)
VORNU_WV2_NAMED(ICoreWebView2WindowFeatures, get_Width)
VORNU_WV2_NAMED(ICoreWebView2WebResourceRequestedEventArgs, get_Request)
VORNU_WV2_NAMED(ICoreWebView2WebResourceRequestedEventArgs, put_Response)
VORNU_WV2_NAMED(ICoreWebView2WebResourceRequest, get_Uri)
VORNU_WV2_NAMED(ICoreWebView2WebResourceRequest, get_Method)
VORNU_WV2_NAMED(ICoreWebView2PermissionRequestedEventArgs, get_Uri)
VORNU_WV2_NAMED(ICoreWebView2PermissionRequestedEventArgs, get_PermissionKind)
VORNU_WV2_NAMED(ICoreWebView2PermissionRequestedEventArgs, put_State)
#undef VORNU_WV2_NAMED

}  // namespace
}  // namespace vornu::wv2

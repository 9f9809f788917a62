/*
 * Describes the memory layout through which COM calls travel in both directions. Calls into the
 * engine go through structs whose one member points to a table of function pointers; calls from
 * the engine reach handler objects whose tables share one template of three IUnknown slots and
 * Invoke. Position is all that counts at run time, so a slot added, dropped or moved shifts the
 * later calls onto the wrong functions. Two traits near the end tie interfaces to their IIDs and
 * tables, so that generic code can start from the interface type alone.
 */
#pragma once
// The WebView2 interfaces this backend calls, declared as plain vtable structs (one function
// pointer per slot, in slot order; slots the backend never calls are placeholders) so that every
// slot's byte offset can be checked at compile time against the generated table (abi_checks.cpp).
// Written from Microsoft's WebView2 reference pages; parameter types as documented (BOOL is the
// 4-byte Windows type, never bool; RECT goes by value).
#include <windows.h>
#include <objidl.h>

#include <eventtoken.h>

#include <cstdint>

namespace vornu::wv2 {

// The three slots a COM table opens with, typed for the interface at hand. The first parameter is
// the object itself, which C++ would pass hidden. The last line has no semicolon, so each use
// supplies it. Release gives up one reference, and the object must not be touched through a
// pointer whose reference is gone.
#define VORNU_WV2_IUNKNOWN(Self)                                   \
  HRESULT(__stdcall* QueryInterface)(Self*, const GUID&, void**); \
  ULONG(__stdcall* AddRef)(Self*);                                 \
  ULONG(__stdcall* Release)(Self*)

// Every interface of the reference's tables, so that its rows name a type here; those without a
// body are passed on or ignored, never called.
struct ICoreWebView2Environment;
struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2_2;
struct ICoreWebView2Settings;
struct ICoreWebView2CookieManager;
struct ICoreWebView2Cookie;
struct ICoreWebView2CookieList;
struct ICoreWebView2GetCookiesCompletedHandler;
struct ICoreWebView2NavigationStartingEventHandler;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventHandler;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2WebMessageReceivedEventHandler;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NewWindowRequestedEventHandler;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2WindowFeatures;
// Has no table, and no slot declared here hands one out, so a handler has to give its answer
// before Invoke returns.
struct ICoreWebView2Deferral;
struct ICoreWebView2WebResourceRequestedEventHandler;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2HttpResponseHeaders;
struct ICoreWebView2HttpHeadersCollectionIterator;
struct ICoreWebView2PermissionRequestedEventHandler;
struct ICoreWebView2PermissionRequestedEventArgs;
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler;
struct ICoreWebView2ExecuteScriptCompletedHandler;
struct ICoreWebView2WindowCloseRequestedEventHandler;
struct ICoreWebView2FocusChangedEventHandler;
// Not in the reference's tables (see abi_checks.cpp).
struct ICoreWebView2ProcessFailedEventHandler;
struct ICoreWebView2ProcessFailedEventArgs;

// ---- enums (4-byte ints)
enum WebResourceContext : std::int32_t { kWebResourceContextAll = 0 };
// The fixed 32-bit type lets the engine write a value with no name here and lets code hold and
// compare it without trouble. A switch over such an enum needs a branch for unnamed values.
enum PermissionKind : std::int32_t { kPermissionMicrophone = 1, kPermissionCamera = 2 };
enum PermissionState : std::int32_t { kPermissionDefault = 0, kPermissionAllow = 1, kPermissionDeny = 2 };
enum MoveFocusReason : std::int32_t { kMoveFocusProgrammatic = 0 };
// The numbers are not contiguous: 4 and 5 have no name here, yet can arrive, so the kind must not
// be used as an index.
enum ProcessFailedKind : std::int32_t {
  kBrowserProcessExited = 0,
  kRenderProcessExited = 1,
  kRenderProcessUnresponsive = 2,
  kFrameRenderProcessExited = 3,
  kGpuProcessExited = 6,
};
using WebErrorStatus = std::int32_t;

// ---- the event handlers and completion handlers the program implements: IUnknown + Invoke
template <class Self, class... Args>
struct InvokeVtbl {
  // Self is the handler type, so the table can name the object it belongs to. Invoke follows at
  // slot 3, byte offset 24 with 8-byte pointers, and Args are the parameters after the object.
  VORNU_WV2_IUNKNOWN(Self);
  HRESULT(__stdcall* Invoke)(Self*, Args...);
};

// Makes a handler type that is nothing but its table pointer. An implementing object must hold
// that pointer at its very start, because the engine gets only the address and reads the table
// from there; a reference count and other state go behind it. The parameter types are variadic so
// that their commas survive the macro, and Vtbl can be named inside the unfinished struct because
// it only uses pointers to it.
#define VORNU_WV2_HANDLER(Name, ...)                   \
  struct Name {                                        \
    using Vtbl = InvokeVtbl<Name, __VA_ARGS__>;        \
    const Vtbl* lpVtbl;                                \
  }

// Completion handlers report one result: the HRESULT comes first, and the pointer after it is
// meaningful only when that succeeded. Here the slot becomes Invoke(self, HRESULT,
// ICoreWebView2Environment*). The pointer is lent for the call, so a handler that keeps it must
// call AddRef first.
VORNU_WV2_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*);
VORNU_WV2_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*);
VORNU_WV2_HANDLER(ICoreWebView2GetCookiesCompletedHandler, HRESULT, ICoreWebView2CookieList*);
VORNU_WV2_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR);
VORNU_WV2_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR);
// Event handlers get the view that raised the event and an argument object. Both are borrowed for
// the length of Invoke, and what a handler sets on the arguments, such as a cancel, is acted on
// after Invoke returns.
VORNU_WV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*);
VORNU_WV2_HANDLER(ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                  ICoreWebView2NavigationCompletedEventArgs*);
VORNU_WV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                  ICoreWebView2WebMessageReceivedEventArgs*);
VORNU_WV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2NewWindowRequestedEventArgs*);
VORNU_WV2_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2WebResourceRequestedEventArgs*);
VORNU_WV2_HANDLER(ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2PermissionRequestedEventArgs*);
VORNU_WV2_HANDLER(ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*);

// ---- the interfaces the runtime implements

struct ICoreWebView2EnvironmentVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2Environment);
  // Returns before the controller exists: the HRESULT only tells whether the work began. The
  // controller or a failure comes through the handler on the calling thread, which has to pump
  // messages for it to arrive.
  HRESULT(__stdcall* CreateCoreWebView2Controller)(ICoreWebView2Environment*, HWND parentWindow,
                                                   ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*);
  // Hands back a response with one reference owned by the caller, to be released once put_Response
  // has taken it. All header lines go in as one string, separated by line breaks.
  HRESULT(__stdcall* CreateWebResourceResponse)(ICoreWebView2Environment*, IStream* content, int statusCode,
                                                LPCWSTR reasonPhrase, LPCWSTR headers,
                                                ICoreWebView2WebResourceResponse** response);
  // The string is allocated by the engine and owned by the caller, who frees it with
  // CoTaskMemFree; the same goes for the other LPWSTR* results below.
  HRESULT(__stdcall* get_BrowserVersionString)(ICoreWebView2Environment*, LPWSTR* versionInfo);
  // A placeholder's name gives the slots it covers, first to last, and the array length must
  // agree: 6 to 7 is 2 entries. The slots hold real functions of other types, so they cannot be
  // called through these pointers.
  void* unused_6_7[2];
};
// What a COM pointer points at. A call names the object twice, as p->lpVtbl->AddRef(p): once to
// find the table and once as the argument.
struct ICoreWebView2Environment {
  const ICoreWebView2EnvironmentVtbl* lpVtbl;
};

// The skipped runs carry the offsets: put_IsVisible is slot 4, put_Bounds slot 6, and five
// placeholders bring MoveFocus to slot 12, byte 96 with 8-byte pointers. Ten more put
// NotifyParentWindowPositionChanged at 23.
struct ICoreWebView2ControllerVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2Controller);
  void* unused_3[1];
  HRESULT(__stdcall* put_IsVisible)(ICoreWebView2Controller*, BOOL isVisible);
  void* unused_5[1];
  // In a 32-bit build __stdcall makes the callee pop its arguments, so all 16 bytes of the RECT
  // must be passed; a pointer in its place would leave the stack off.
  HRESULT(__stdcall* put_Bounds)(ICoreWebView2Controller*, RECT bounds);
  void* unused_7_11[5];
  HRESULT(__stdcall* MoveFocus)(ICoreWebView2Controller*, MoveFocusReason reason);
  void* unused_13_22[10];
  HRESULT(__stdcall* NotifyParentWindowPositionChanged)(ICoreWebView2Controller*);
  HRESULT(__stdcall* Close)(ICoreWebView2Controller*);
  HRESULT(__stdcall* get_CoreWebView2)(ICoreWebView2Controller*, ICoreWebView2** coreWebView2);
};
struct ICoreWebView2Controller {
  const ICoreWebView2ControllerVtbl* lpVtbl;
};

using Token = EventRegistrationToken;

// Holds 61 slots, 488 bytes with 8-byte pointers, and ICoreWebView2_2 builds on that exact size: a
// slot missing here would also move get_CookieManager.
struct ICoreWebView2Vtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2);
  HRESULT(__stdcall* get_Settings)(ICoreWebView2*, ICoreWebView2Settings** settings);
  HRESULT(__stdcall* get_Source)(ICoreWebView2*, LPWSTR* uri);
  HRESULT(__stdcall* Navigate)(ICoreWebView2*, LPCWSTR uri);
  void* unused_6[1];
  // An add_ call writes a token that the matching remove_ wants back, and a token only means
  // something to the event that gave it. The engine holds a reference to the handler while it is
  // registered, so the caller may release its own after the add.
  HRESULT(__stdcall* add_NavigationStarting)(ICoreWebView2*, ICoreWebView2NavigationStartingEventHandler*, Token*);
  HRESULT(__stdcall* remove_NavigationStarting)(ICoreWebView2*, Token);
  void* unused_9_14[6];
  HRESULT(__stdcall* add_NavigationCompleted)(ICoreWebView2*, ICoreWebView2NavigationCompletedEventHandler*, Token*);
  HRESULT(__stdcall* remove_NavigationCompleted)(ICoreWebView2*, Token);
  void* unused_17_22[6];
  HRESULT(__stdcall* add_PermissionRequested)(ICoreWebView2*, ICoreWebView2PermissionRequestedEventHandler*, Token*);
  HRESULT(__stdcall* remove_PermissionRequested)(ICoreWebView2*, Token);
  HRESULT(__stdcall* add_ProcessFailed)(ICoreWebView2*, ICoreWebView2ProcessFailedEventHandler*, Token*);
  HRESULT(__stdcall* remove_ProcessFailed)(ICoreWebView2*, Token);
  // Affects documents created from then on, not the one already loaded, so a script meant for the
  // first page has to be added before the first Navigate.
  HRESULT(__stdcall* AddScriptToExecuteOnDocumentCreated)(
      ICoreWebView2*, LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*);
  void* unused_28[1];
  // Runs in the current document. The result reaches the handler as JSON text, so a script
  // yielding a string arrives with its quotes.
  HRESULT(__stdcall* ExecuteScript)(ICoreWebView2*, LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler*);
  void* unused_30[1];
  HRESULT(__stdcall* Reload)(ICoreWebView2*);
  void* unused_32[1];
  HRESULT(__stdcall* PostWebMessageAsString)(ICoreWebView2*, LPCWSTR webMessageAsString);
  HRESULT(__stdcall* add_WebMessageReceived)(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler*, Token*);
  HRESULT(__stdcall* remove_WebMessageReceived)(ICoreWebView2*, Token);
  void* unused_36_43[8];
  HRESULT(__stdcall* add_NewWindowRequested)(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventHandler*, Token*);
  HRESULT(__stdcall* remove_NewWindowRequested)(ICoreWebView2*, Token);
  void* unused_46_54[9];
  // Registering is not enough: the event is raised only for requests that match a filter added
  // through AddWebResourceRequestedFilter, two slots on.
  HRESULT(__stdcall* add_WebResourceRequested)(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventHandler*,
                                               Token*);
  HRESULT(__stdcall* remove_WebResourceRequested)(ICoreWebView2*, Token);
  HRESULT(__stdcall* AddWebResourceRequestedFilter)(ICoreWebView2*, LPCWSTR uri, WebResourceContext resourceContext);
  void* unused_58_60[3];
};
struct ICoreWebView2 {
  const ICoreWebView2Vtbl* lpVtbl;
};

// Slots 0-60 as ICoreWebView2's, then its own; only the cookie manager is needed of it.
struct ICoreWebView2_2Vtbl {
  // Embeds the whole base table, so slots 0 to 60 keep their offsets and the new ones start at 61.
  // The base entries still take ICoreWebView2*, so calling one through this table needs the object
  // pointer cast. get_CookieManager is slot 66, byte 528 with 8-byte pointers.
  ICoreWebView2Vtbl base;
  void* unused_61_65[5];
  HRESULT(__stdcall* get_CookieManager)(ICoreWebView2_2*, ICoreWebView2CookieManager** cookieManager);
  void* unused_67[1];
};
// Obtained with QueryInterface on a view and not by a plain cast: an engine too old for it answers
// with a failure, and a cast would read past the end of its table.
struct ICoreWebView2_2 {
  const ICoreWebView2_2Vtbl* lpVtbl;
};

// Getters and setters alternate: the setters declared here sit on the even slots 4 to 18, each
// right after the placeholder of its getter. One slot off would hand a BOOL to a getter, which
// takes it for an address to write to.
struct ICoreWebView2SettingsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2Settings);
  void* unused_3[1];
  HRESULT(__stdcall* put_IsScriptEnabled)(ICoreWebView2Settings*, BOOL);
  void* unused_5[1];
  // With this off, neither PostWebMessageAsString nor the WebMessageReceived event carries
  // anything.
  HRESULT(__stdcall* put_IsWebMessageEnabled)(ICoreWebView2Settings*, BOOL);
  void* unused_7[1];
  HRESULT(__stdcall* put_AreDefaultScriptDialogsEnabled)(ICoreWebView2Settings*, BOOL);
  void* unused_9[1];
  HRESULT(__stdcall* put_IsStatusBarEnabled)(ICoreWebView2Settings*, BOOL);
  void* unused_11[1];
  HRESULT(__stdcall* put_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL);
  void* unused_13[1];
  HRESULT(__stdcall* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings*, BOOL);
  void* unused_15[1];
  HRESULT(__stdcall* put_AreHostObjectsAllowed)(ICoreWebView2Settings*, BOOL);
  void* unused_17[1];
  HRESULT(__stdcall* put_IsZoomControlEnabled)(ICoreWebView2Settings*, BOOL);
  void* unused_19_20[2];
};
struct ICoreWebView2Settings {
  const ICoreWebView2SettingsVtbl* lpVtbl;
};

struct ICoreWebView2CookieManagerVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2CookieManager);
  // Only makes the object: nothing is stored until AddOrUpdateCookie gets it, so expiry and flags
  // are set in between. The caller owns the returned reference.
  HRESULT(__stdcall* CreateCookie)(ICoreWebView2CookieManager*, LPCWSTR name, LPCWSTR value, LPCWSTR domain,
                                   LPCWSTR path, ICoreWebView2Cookie** cookie);
  void* unused_4[1];
  HRESULT(__stdcall* GetCookies)(ICoreWebView2CookieManager*, LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler*);
  HRESULT(__stdcall* AddOrUpdateCookie)(ICoreWebView2CookieManager*, ICoreWebView2Cookie* cookie);
  void* unused_7_10[4];
};
struct ICoreWebView2CookieManager {
  const ICoreWebView2CookieManagerVtbl* lpVtbl;
};

struct ICoreWebView2CookieVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2Cookie);
  HRESULT(__stdcall* get_Name)(ICoreWebView2Cookie*, LPWSTR* name);
  HRESULT(__stdcall* get_Value)(ICoreWebView2Cookie*, LPWSTR* value);
  void* unused_5_8[4];
  // Seconds since the Unix epoch, as a double; a cookie left without it lasts for the session.
  HRESULT(__stdcall* put_Expires)(ICoreWebView2Cookie*, double expires);
  void* unused_10[1];
  HRESULT(__stdcall* put_IsHttpOnly)(ICoreWebView2Cookie*, BOOL isHttpOnly);
  void* unused_12_14[3];
  HRESULT(__stdcall* put_IsSecure)(ICoreWebView2Cookie*, BOOL isSecure);
  void* unused_16[1];
};
struct ICoreWebView2Cookie {
  const ICoreWebView2CookieVtbl* lpVtbl;
};

// Read by count and then by index, from 0 to count - 1. A cookie handed out carries its own
// reference, to be released apart from the list.
struct ICoreWebView2CookieListVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2CookieList);
  HRESULT(__stdcall* get_Count)(ICoreWebView2CookieList*, UINT* count);
  HRESULT(__stdcall* GetValueAtIndex)(ICoreWebView2CookieList*, UINT index, ICoreWebView2Cookie** cookie);
};
struct ICoreWebView2CookieList {
  const ICoreWebView2CookieListVtbl* lpVtbl;
};

struct ICoreWebView2NavigationStartingEventArgsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2NavigationStartingEventArgs);
  HRESULT(__stdcall* get_Uri)(ICoreWebView2NavigationStartingEventArgs*, LPWSTR* uri);
  void* unused_4_7[4];
  // Takes effect only when set while the handler is running; otherwise the navigation goes on.
  HRESULT(__stdcall* put_Cancel)(ICoreWebView2NavigationStartingEventArgs*, BOOL cancel);
  void* unused_9[1];
};
struct ICoreWebView2NavigationStartingEventArgs {
  const ICoreWebView2NavigationStartingEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2NavigationCompletedEventArgsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2NavigationCompletedEventArgs);
  HRESULT(__stdcall* get_IsSuccess)(ICoreWebView2NavigationCompletedEventArgs*, BOOL* isSuccess);
  HRESULT(__stdcall* get_WebErrorStatus)(ICoreWebView2NavigationCompletedEventArgs*, WebErrorStatus* status);
  void* unused_5[1];
};
struct ICoreWebView2NavigationCompletedEventArgs {
  const ICoreWebView2NavigationCompletedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs);
  HRESULT(__stdcall* get_Source)(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR* source);
  void* unused_4[1];
  // Fails when the page posted something other than a string, so the HRESULT must be checked
  // before the pointer is used.
  HRESULT(__stdcall* TryGetWebMessageAsString)(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR* message);
};
struct ICoreWebView2WebMessageReceivedEventArgs {
  const ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2NewWindowRequestedEventArgs);
  HRESULT(__stdcall* get_Uri)(ICoreWebView2NewWindowRequestedEventArgs*, LPWSTR* uri);
  void* unused_4_5[2];
  // With TRUE and no window supplied the engine opens nothing, which leaves the address for the
  // handler to deal with.
  HRESULT(__stdcall* put_Handled)(ICoreWebView2NewWindowRequestedEventArgs*, BOOL handled);
  void* unused_7_9[3];
  HRESULT(__stdcall* get_WindowFeatures)(ICoreWebView2NewWindowRequestedEventArgs*, ICoreWebView2WindowFeatures** value);
};
struct ICoreWebView2NewWindowRequestedEventArgs {
  const ICoreWebView2NewWindowRequestedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2WindowFeaturesVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2WindowFeatures);
  // The position and size getters mean something only when the matching flag reads TRUE.
  HRESULT(__stdcall* get_HasPosition)(ICoreWebView2WindowFeatures*, BOOL* value);
  HRESULT(__stdcall* get_HasSize)(ICoreWebView2WindowFeatures*, BOOL* value);
  HRESULT(__stdcall* get_Left)(ICoreWebView2WindowFeatures*, UINT32* value);
  HRESULT(__stdcall* get_Top)(ICoreWebView2WindowFeatures*, UINT32* value);
  // Height comes before width in the table. Both have the same type, so swapping them would
  // compile and only show as windows with their sides exchanged.
  HRESULT(__stdcall* get_Height)(ICoreWebView2WindowFeatures*, UINT32* value);
  HRESULT(__stdcall* get_Width)(ICoreWebView2WindowFeatures*, UINT32* value);
  void* unused_9_12[4];
};
struct ICoreWebView2WindowFeatures {
  const ICoreWebView2WindowFeaturesVtbl* lpVtbl;
};

struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2WebResourceRequestedEventArgs);
  HRESULT(__stdcall* get_Request)(ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceRequest** request);
  void* unused_4[1];
  // A response set here is served in place of the network; left unset, the request goes on as
  // usual. The engine takes its own reference, so the caller still releases its one.
  HRESULT(__stdcall* put_Response)(ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceResponse* response);
  void* unused_6_7[2];
};
struct ICoreWebView2WebResourceRequestedEventArgs {
  const ICoreWebView2WebResourceRequestedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2WebResourceRequestVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2WebResourceRequest);
  HRESULT(__stdcall* get_Uri)(ICoreWebView2WebResourceRequest*, LPWSTR* uri);
  void* unused_4[1];
  HRESULT(__stdcall* get_Method)(ICoreWebView2WebResourceRequest*, LPWSTR* method);
  void* unused_6_9[4];
};
struct ICoreWebView2WebResourceRequest {
  const ICoreWebView2WebResourceRequestVtbl* lpVtbl;
};

// Made by the environment and handed back; only released here.
struct ICoreWebView2WebResourceResponseVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2WebResourceResponse);
  void* unused_3_9[7];
};
struct ICoreWebView2WebResourceResponse {
  const ICoreWebView2WebResourceResponseVtbl* lpVtbl;
};

struct ICoreWebView2PermissionRequestedEventArgsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2PermissionRequestedEventArgs);
  HRESULT(__stdcall* get_Uri)(ICoreWebView2PermissionRequestedEventArgs*, LPWSTR* uri);
  HRESULT(__stdcall* get_PermissionKind)(ICoreWebView2PermissionRequestedEventArgs*, PermissionKind* kind);
  void* unused_5_6[2];
  // kPermissionDefault leaves the decision to the engine, which may ask the user; allow and deny
  // settle it without a prompt.
  HRESULT(__stdcall* put_State)(ICoreWebView2PermissionRequestedEventArgs*, PermissionState state);
  void* unused_8[1];
};
struct ICoreWebView2PermissionRequestedEventArgs {
  const ICoreWebView2PermissionRequestedEventArgsVtbl* lpVtbl;
};

struct ICoreWebView2ProcessFailedEventArgsVtbl {
  VORNU_WV2_IUNKNOWN(ICoreWebView2ProcessFailedEventArgs);
  // No IID is declared for this interface, so IidOf cannot be used on it, although VtblOf can.
  HRESULT(__stdcall* get_ProcessFailedKind)(ICoreWebView2ProcessFailedEventArgs*, ProcessFailedKind* kind);
};
struct ICoreWebView2ProcessFailedEventArgs {
  const ICoreWebView2ProcessFailedEventArgsVtbl* lpVtbl;
};

// ---- IIDs (the reference's text form: Data1-Data2-Data3-Data4[0..1]-Data4[2..7])
template <class I>
struct IidOf;
// The vtable struct of a declared interface; void for those declared by name only.
template <class I>
struct VtblOf {
  using type = void;
};

// IidOf has no general definition, so asking for the IID of an interface without a row here fails
// to compile. A row also gives an IID_ name, a reference to the same constant. The first three
// groups of the text form go in as whole numbers and the last sixteen digits as eight bytes in
// reading order, with no swapping. The name is pasted into an identifier, so it must be a plain
// interface name.
#define VORNU_WV2_IID(I, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                            \
  template <>                                                                                 \
  struct IidOf<I> {                                                                           \
    static constexpr GUID value = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};             \
  };                                                                                          \
  inline constexpr const GUID& IID_##I = IidOf<I>::value

VORNU_WV2_IID(ICoreWebView2Environment, 0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc);
// For a handler the IID is used from the other side: the engine may ask the program's object for
// it. QueryInterface must answer this one and IUnknown's with the object and an added reference,
// and unsupported ones with E_NOINTERFACE.
VORNU_WV2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12,
              0x4f, 0xee, 0x6c, 0xc1, 0x4d);
VORNU_WV2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27, 0xc9,
              0xf5, 0xbd, 0xe7, 0xf6, 0x8c);
VORNU_WV2_IID(ICoreWebView2Controller, 0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f);
VORNU_WV2_IID(ICoreWebView2, 0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e);
VORNU_WV2_IID(ICoreWebView2_2, 0x9e8f0cf8, 0xe670, 0x4b5e, 0xb2, 0xbc, 0x73, 0xe0, 0x61, 0xe3, 0x18, 0x4c);
VORNU_WV2_IID(ICoreWebView2Settings, 0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00);
VORNU_WV2_IID(ICoreWebView2CookieManager, 0x177cd9e7, 0xb6f5, 0x451a, 0x94, 0xa0, 0x5d, 0x7a, 0x3a, 0x4c, 0x41, 0x41);
VORNU_WV2_IID(ICoreWebView2Cookie, 0xad26d6be, 0x1486, 0x43e6, 0xbf, 0x87, 0xa2, 0x03, 0x40, 0x06, 0xca, 0x21);
VORNU_WV2_IID(ICoreWebView2CookieList, 0xf7f6f714, 0x5d2a, 0x43c6, 0x95, 0x03, 0x34, 0x6e, 0xce, 0x02, 0xd1, 0x86);
VORNU_WV2_IID(ICoreWebView2GetCookiesCompletedHandler, 0x5a4f5069, 0x5c15, 0x47c3, 0x86, 0x46, 0xf4, 0xde, 0x1c, 0x11,
              0x66, 0x70);
VORNU_WV2_IID(ICoreWebView2NavigationStartingEventHandler, 0x9adbe429, 0xf36d, 0x432b, 0x9d, 0xdc, 0xf8, 0x88, 0x1f,
              0xbd, 0x76, 0xe3);
VORNU_WV2_IID(ICoreWebView2NavigationStartingEventArgs, 0x5b495469, 0xe119, 0x438a, 0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f,
              0x2e, 0x49);
VORNU_WV2_IID(ICoreWebView2NavigationCompletedEventHandler, 0xd33a35bf, 0x1c49, 0x4f98, 0x93, 0xab, 0x00, 0x6e, 0x05,
              0x33, 0xfe, 0x1c);
VORNU_WV2_IID(ICoreWebView2NavigationCompletedEventArgs, 0x30d68b7d, 0x20d9, 0x4752, 0xa9, 0xca, 0xec, 0x84, 0x48,
              0xfb, 0xb5, 0xc1);
VORNU_WV2_IID(ICoreWebView2WebMessageReceivedEventHandler, 0x57213f19, 0x00e6, 0x49fa, 0x8e, 0x07, 0x89, 0x8e, 0xa0,
              0x1e, 0xcb, 0xd2);
VORNU_WV2_IID(ICoreWebView2WebMessageReceivedEventArgs, 0x0f99a40c, 0xe962, 0x4207, 0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef,
              0xf8, 0x49);
VORNU_WV2_IID(ICoreWebView2NewWindowRequestedEventHandler, 0xd4c185fe, 0xc81c, 0x4989, 0x97, 0xaf, 0x2d, 0x3f, 0xa7,
              0xab, 0x56, 0x51);
VORNU_WV2_IID(ICoreWebView2NewWindowRequestedEventArgs, 0x34acb11c, 0xfc37, 0x4418, 0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e,
              0xaf, 0xb9);
VORNU_WV2_IID(ICoreWebView2WindowFeatures, 0x5eaf559f, 0xb46e, 0x4397, 0x88, 0x60, 0xe4, 0x22, 0xf2, 0x87, 0xff, 0x1e);
VORNU_WV2_IID(ICoreWebView2WebResourceRequestedEventHandler, 0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63, 0x41,
              0xd2, 0x5d, 0x71);
VORNU_WV2_IID(ICoreWebView2WebResourceRequestedEventArgs, 0x453e667f, 0x12c7, 0x49d4, 0xbe, 0x6d, 0xdd, 0xbe, 0x79,
              0x56, 0xf5, 0x7a);
VORNU_WV2_IID(ICoreWebView2WebResourceRequest, 0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6,
              0xa5);
VORNU_WV2_IID(ICoreWebView2WebResourceResponse, 0xaafcc94f, 0xfa27, 0x48fd, 0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae,
              0xc9);
VORNU_WV2_IID(ICoreWebView2PermissionRequestedEventHandler, 0x15e1c6a3, 0xc72a, 0x4df3, 0x91, 0xd7, 0xd0, 0x97, 0xfb,
              0xec, 0x6b, 0xfd);
VORNU_WV2_IID(ICoreWebView2PermissionRequestedEventArgs, 0x973ae2ef, 0xff18, 0x4894, 0x8f, 0xb2, 0x3c, 0x75, 0x8f,
              0x04, 0x68, 0x10);
VORNU_WV2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 0xb99369f3, 0x9b11, 0x47b5, 0xbc,
              0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17);
VORNU_WV2_IID(ICoreWebView2ExecuteScriptCompletedHandler, 0x49511172, 0xcc67, 0x4bca, 0x99, 0x23, 0x13, 0x71, 0x12,
              0xf4, 0xc4, 0xcc);
// Not in the reference's tables: from bindings that agree (Go, Delphi, C#), one source family.
VORNU_WV2_IID(ICoreWebView2ProcessFailedEventHandler, 0x79e0aea4, 0x990b, 0x42d9, 0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b,
              0xc7, 0xf1);

// Pastes Vtbl onto the interface name, so the table struct must be called exactly that. An
// interface with a body but no row falls back to void without an error at this point.
#define VORNU_WV2_VTBL(I)                \
  template <>                            \
  struct VtblOf<I> {                     \
    using type = I##Vtbl;                \
  }
VORNU_WV2_VTBL(ICoreWebView2Environment);
VORNU_WV2_VTBL(ICoreWebView2Controller);
VORNU_WV2_VTBL(ICoreWebView2);
VORNU_WV2_VTBL(ICoreWebView2_2);
VORNU_WV2_VTBL(ICoreWebView2Settings);
VORNU_WV2_VTBL(ICoreWebView2CookieManager);
VORNU_WV2_VTBL(ICoreWebView2Cookie);
VORNU_WV2_VTBL(ICoreWebView2CookieList);
VORNU_WV2_VTBL(ICoreWebView2NavigationStartingEventArgs);
VORNU_WV2_VTBL(ICoreWebView2NavigationCompletedEventArgs);
VORNU_WV2_VTBL(ICoreWebView2WebMessageReceivedEventArgs);
VORNU_WV2_VTBL(ICoreWebView2NewWindowRequestedEventArgs);
VORNU_WV2_VTBL(ICoreWebView2WindowFeatures);
VORNU_WV2_VTBL(ICoreWebView2WebResourceRequestedEventArgs);
VORNU_WV2_VTBL(ICoreWebView2WebResourceRequest);
VORNU_WV2_VTBL(ICoreWebView2WebResourceResponse);
VORNU_WV2_VTBL(ICoreWebView2PermissionRequestedEventArgs);
VORNU_WV2_VTBL(ICoreWebView2ProcessFailedEventArgs);
// Handlers have no separately named table struct, so the type comes from the alias that
// VORNU_WV2_HANDLER put inside them.
#define VORNU_WV2_HANDLER_VTBL(I)        \
  template <>                            \
  struct VtblOf<I> {                     \
    using type = I::Vtbl;                \
  }
VORNU_WV2_HANDLER_VTBL(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2GetCookiesCompletedHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2ExecuteScriptCompletedHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2NavigationStartingEventHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2NavigationCompletedEventHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2WebMessageReceivedEventHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2NewWindowRequestedEventHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2WebResourceRequestedEventHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2PermissionRequestedEventHandler);
VORNU_WV2_HANDLER_VTBL(ICoreWebView2ProcessFailedEventHandler);

// Compares field by field so that it can run at compile time, in a static_assert for instance;
// memcmp is not constexpr.
constexpr bool same_guid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// The IUnknown IID, as a constant here (the SDK's own is a link-time symbol).
inline constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// The engine DLL's export that creates the environment (see loader.cpp).
using CreateEnvironmentExport = HRESULT(__stdcall*)(BOOL flag, int runtimeType, LPCWSTR userDataFolder,
                                                    IUnknown* environmentOptions,
                                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

}  // namespace vornu::wv2

/*
 * Plays the runtime's side of WebView2 inside a test. An Environment hands out Controllers, each
 * owning a Webview with its Settings and CookieManager. Controllers and script additions stay
 * pending until the test calls complete() or finish_scripts(), while cookie reads and script runs
 * are answered within the call. The event methods of Webview build the arguments, invoke the
 * handler held under the event's name and return what it decided. Loop holds the engine's queued
 * tasks, so a test alternates between completing a step and running the loop.
 */
#pragma once
// COM fakes of the WebView2 runtime, written from the backend's own declarations: an
// environment, controllers and webviews that record every call, hold the handlers they are
// given and fire events through them. Every fake counts itself, so a test can tell that the
// backend released every reference it took.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/webview2/com.hpp"

namespace vornu::testing::wv2fake {

using namespace vornu::wv2;

// A plain int, not an atomic: fakes must be created and released on the test's thread. Work from
// other threads has to come through Loop.
inline int& live_objects() {
  static int n = 0;
  return n;
}

// COM callers free returned strings with CoTaskMemFree, so the copy must come from the matching
// allocator. The size counts the closing zero: "abc" needs 4 units, which is 8 bytes on Windows.
inline LPWSTR co_copy(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = 0;
  return p;
}

// The IUnknown part of a fake: the interface first, then the count. `Self` derives from it.
template <class Self, class I>
struct Com {
  // Must stay the first member, and Com must not get virtual functions. self() treats the address
  // of the interface as the address of the object, and anything placed before it would shift that.
  I iface{};
  // The reference that `new` gives belongs to the creator, who must release it, adopt it into a
  // Ref or hand it on.
  ULONG refs = 1;
  Com() { ++live_objects(); }
  ~Com() { --live_objects(); }
  // A copy would take over the other object's count and would lower live_objects() without having
  // raised it.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // Goes from the interface pointer to the Com part and from there down to the derived fake. It is
  // only valid for pointers to fakes of that same type.
  static Self* self(const void* p) { return static_cast<Self*>(reinterpret_cast<Com*>(const_cast<void*>(p))); }
  static HRESULT __stdcall qi(I* p, const GUID& iid, void** out) {
    // The name is looked up in Self, so a fake that declares its own answers() replaces the one
    // below without a virtual call.
    if (same_guid(iid, kIidUnknown) || Self::answers(iid)) {
      *out = p;
      // The pointer handed out carries its own reference, which the caller must release.
      add(p);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG __stdcall add(I* p) { return ++self(p)->refs; }
  static ULONG __stdcall rel(I* p) {
    // The new count is kept in a local because the object may be gone by the time it is returned.
    ULONG n = --self(p)->refs;
    if (n == 0) delete self(p);
    return n;
  }
  static bool answers(const GUID& iid) {
    // An interface without an IidOf entry still compiles and then answers to IUnknown only.
    if constexpr (requires { IidOf<I>::value; }) return same_guid(iid, IidOf<I>::value);
    else return false;
  }
  I* ptr() { return &iface; }
  // A reference for the test, released with the Ref.
  Ref<I> ref() { return Ref<I>::retain(&iface); }
};

// Fills the first three slots of a function table in the order that IUnknown fixes, so it must
// come first in each table.
#define FAKE_UNKNOWN(Self) &Self::qi, &Self::add, &Self::rel

// ---- settings
struct Settings : Com<Settings, ICoreWebView2Settings> {
  // Keyed by the method's name, such as "put_IsScriptEnabled". A second put of the same setting
  // replaces the first.
  std::map<std::string, BOOL> put;
  std::string fail;  // a setting whose put fails
  static HRESULT set(ICoreWebView2Settings* p, const char* name, BOOL v) {
    // A refused put leaves no entry in the map, and the other settings go on working.
    if (self(p)->fail == name) return E_ACCESSDENIED;
    self(p)->put[name] = v;
    return S_OK;
  }
// The method's name is also turned into the text key, so the names that tests use in `put` and
// `fail` are exactly the names of the methods.
#define FAKE_PUT(N) \
  static HRESULT __stdcall N(ICoreWebView2Settings* p, BOOL v) { return set(p, #N, v); }
  FAKE_PUT(put_IsScriptEnabled)
  FAKE_PUT(put_IsWebMessageEnabled)
  FAKE_PUT(put_AreDefaultScriptDialogsEnabled)
  FAKE_PUT(put_IsStatusBarEnabled)
  FAKE_PUT(put_AreDevToolsEnabled)
  FAKE_PUT(put_AreDefaultContextMenusEnabled)
  FAKE_PUT(put_AreHostObjectsAllowed)
  FAKE_PUT(put_IsZoomControlEnabled)
#undef FAKE_PUT
  static inline const ICoreWebView2SettingsVtbl vt = {
      FAKE_UNKNOWN(Settings), {},  put_IsScriptEnabled, {}, put_IsWebMessageEnabled, {},
      put_AreDefaultScriptDialogsEnabled, {}, put_IsStatusBarEnabled, {}, put_AreDevToolsEnabled, {},
      put_AreDefaultContextMenusEnabled, {}, put_AreHostObjectsAllowed, {}, put_IsZoomControlEnabled, {}};
  Settings() { iface.lpVtbl = &vt; }
};

// ---- cookies
struct Cookie : Com<Cookie, ICoreWebView2Cookie> {
  std::wstring name, value, domain, path;
  // Stays at -1 unless put_Expires is called, so a cookie stored without an expiry can be told
  // from one that has it.
  double expires = -1;
  BOOL http_only = FALSE, secure = FALSE;
  // The comma form used throughout these fakes does the assignment first and then returns S_OK.
  static HRESULT __stdcall get_Name(ICoreWebView2Cookie* p, LPWSTR* out) { return *out = co_copy(self(p)->name), S_OK; }
  static HRESULT __stdcall get_Value(ICoreWebView2Cookie* p, LPWSTR* out) { return *out = co_copy(self(p)->value), S_OK; }
  static HRESULT __stdcall put_Expires(ICoreWebView2Cookie* p, double v) { return self(p)->expires = v, S_OK; }
  static HRESULT __stdcall put_IsHttpOnly(ICoreWebView2Cookie* p, BOOL v) { return self(p)->http_only = v, S_OK; }
  static HRESULT __stdcall put_IsSecure(ICoreWebView2Cookie* p, BOOL v) { return self(p)->secure = v, S_OK; }
  // The {} entries hold null and keep the methods after them in their slots. A call through one
  // would crash, so a method that the backend starts to use needs a real entry here. The same goes
  // for the other tables.
  static inline const ICoreWebView2CookieVtbl vt = {FAKE_UNKNOWN(Cookie), get_Name, get_Value, {}, put_Expires, {},
                                                     put_IsHttpOnly, {}, put_IsSecure, {}};
  Cookie() { iface.lpVtbl = &vt; }
};

struct CookieList : Com<CookieList, ICoreWebView2CookieList> {
  // The list owns one reference to each cookie, so the cookies live at least as long as the list.
  std::vector<Ref<ICoreWebView2Cookie>> items;
  static HRESULT __stdcall get_Count(ICoreWebView2CookieList* p, UINT* n) {
    return *n = static_cast<UINT>(self(p)->items.size()), S_OK;
  }
  static HRESULT __stdcall GetValueAtIndex(ICoreWebView2CookieList* p, UINT i, ICoreWebView2Cookie** out) {
    if (i >= self(p)->items.size()) return E_INVALIDARG;
    *out = self(p)->items[i].get();
    // The list keeps its own reference, so the caller needs a second one.
    add_ref(*out);
    return S_OK;
  }
  static inline const ICoreWebView2CookieListVtbl vt = {FAKE_UNKNOWN(CookieList), get_Count, GetValueAtIndex};
  CookieList() { iface.lpVtbl = &vt; }
};

struct CookieManager : Com<CookieManager, ICoreWebView2CookieManager> {
  std::vector<std::pair<std::wstring, std::wstring>> jar;  // what GetCookies answers
  std::vector<std::wstring> asked;                          // the addresses read
  // A copy of the cookie's fields at the time it was stored. Tests can read it after the backend
  // has released the cookie object.
  struct Stored {
    std::wstring name, value, domain, path;
    double expires;
    BOOL http_only, secure;
  };
  std::vector<Stored> stored;
  // A failure set here reaches the completion handler; the GetCookies call itself still returns
  // S_OK.
  HRESULT get_result = S_OK;
  // Only makes the object and hands its first reference to the caller. Nothing appears in `stored`
  // until AddOrUpdateCookie is called.
  static HRESULT __stdcall CreateCookie(ICoreWebView2CookieManager*, LPCWSTR n, LPCWSTR v, LPCWSTR d, LPCWSTR path,
                                        ICoreWebView2Cookie** out) {
    auto* c = new Cookie;
    c->name = n, c->value = v, c->domain = d, c->path = path;
    *out = c->ptr();
    return S_OK;
  }
  // Invokes the handler before returning, so the backend must be ready for its answer while still
  // inside the call. The whole jar is answered whatever the address; the address is only recorded.
  static HRESULT __stdcall GetCookies(ICoreWebView2CookieManager* p, LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* h) {
    auto* m = self(p);
    m->asked.push_back(uri);
    if (FAILED(m->get_result)) return h->lpVtbl->Invoke(h, m->get_result, nullptr), S_OK;
    auto* list = new CookieList;
    for (const auto& [n, v] : m->jar) {
      auto* c = new Cookie;
      c->name = n, c->value = v;
      // adopt() takes over the reference from `new`, so the cookie dies with the list.
      list->items.push_back(Ref<ICoreWebView2Cookie>::adopt(c->ptr()));
    }
    h->lpVtbl->Invoke(h, S_OK, list->ptr());
    // Drops the fake's own reference. A handler that wants the list after it returns must have
    // taken one.
    release(list->ptr());
    return S_OK;
  }
  static HRESULT __stdcall AddOrUpdateCookie(ICoreWebView2CookieManager* p, ICoreWebView2Cookie* c) {
    // Reads the fields directly, which works only for cookies made by this fake's CreateCookie.
    auto* k = Cookie::self(c);
    self(p)->stored.push_back({k->name, k->value, k->domain, k->path, k->expires, k->http_only, k->secure});
    return S_OK;
  }
  static inline const ICoreWebView2CookieManagerVtbl vt = {FAKE_UNKNOWN(CookieManager), CreateCookie, {}, GetCookies,
                                                            AddOrUpdateCookie, {}};
  CookieManager() { iface.lpVtbl = &vt; }
};

// ---- event arguments
struct MessageArgs : Com<MessageArgs, ICoreWebView2WebMessageReceivedEventArgs> {
  std::wstring source, body;
  bool is_string = true;
  static HRESULT __stdcall get_Source(ICoreWebView2WebMessageReceivedEventArgs* p, LPWSTR* out) {
    return *out = co_copy(self(p)->source), S_OK;
  }
  static HRESULT __stdcall TryGet(ICoreWebView2WebMessageReceivedEventArgs* p, LPWSTR* out) {
    // Models a message that is not text: the call fails and the pointer is null, so there is
    // nothing for the caller to free.
    if (!self(p)->is_string) return *out = nullptr, E_INVALIDARG;
    return *out = co_copy(self(p)->body), S_OK;
  }
  static inline const ICoreWebView2WebMessageReceivedEventArgsVtbl vt = {FAKE_UNKNOWN(MessageArgs), get_Source, {}, TryGet};
  MessageArgs() { iface.lpVtbl = &vt; }
};

struct StartingArgs : Com<StartingArgs, ICoreWebView2NavigationStartingEventArgs> {
  std::wstring uri;
  // Whatever the handler puts here is what Webview::starting() returns.
  BOOL cancel = FALSE;
  static HRESULT __stdcall get_Uri(ICoreWebView2NavigationStartingEventArgs* p, LPWSTR* out) {
    return *out = co_copy(self(p)->uri), S_OK;
  }
  static HRESULT __stdcall put_Cancel(ICoreWebView2NavigationStartingEventArgs* p, BOOL v) { return self(p)->cancel = v, S_OK; }
  static inline const ICoreWebView2NavigationStartingEventArgsVtbl vt = {FAKE_UNKNOWN(StartingArgs), get_Uri, {}, put_Cancel, {}};
  StartingArgs() { iface.lpVtbl = &vt; }
};

struct CompletedArgs : Com<CompletedArgs, ICoreWebView2NavigationCompletedEventArgs> {
  BOOL success = TRUE;
  // Stays 0 even for completed(false), so a failed navigation carries no particular error.
  WebErrorStatus status = 0;
  static HRESULT __stdcall get_IsSuccess(ICoreWebView2NavigationCompletedEventArgs* p, BOOL* v) { return *v = self(p)->success, S_OK; }
  static HRESULT __stdcall get_Status(ICoreWebView2NavigationCompletedEventArgs* p, WebErrorStatus* v) {
    return *v = self(p)->status, S_OK;
  }
  static inline const ICoreWebView2NavigationCompletedEventArgsVtbl vt = {FAKE_UNKNOWN(CompletedArgs), get_IsSuccess, get_Status, {}};
  CompletedArgs() { iface.lpVtbl = &vt; }
};

struct Features : Com<Features, ICoreWebView2WindowFeatures> {
  BOOL has_size = FALSE, has_position = FALSE;
  UINT32 left = 0, top = 0, width = 0, height = 0;
  static HRESULT __stdcall HasPos(ICoreWebView2WindowFeatures* p, BOOL* v) { return *v = self(p)->has_position, S_OK; }
  static HRESULT __stdcall HasSize(ICoreWebView2WindowFeatures* p, BOOL* v) { return *v = self(p)->has_size, S_OK; }
  static HRESULT __stdcall Left(ICoreWebView2WindowFeatures* p, UINT32* v) { return *v = self(p)->left, S_OK; }
  static HRESULT __stdcall Top(ICoreWebView2WindowFeatures* p, UINT32* v) { return *v = self(p)->top, S_OK; }
  static HRESULT __stdcall Height(ICoreWebView2WindowFeatures* p, UINT32* v) { return *v = self(p)->height, S_OK; }
  static HRESULT __stdcall Width(ICoreWebView2WindowFeatures* p, UINT32* v) { return *v = self(p)->width, S_OK; }
  // Height comes before Width in this interface. Both functions have the same type, so a swap
  // would compile and silently exchange the two values.
  static inline const ICoreWebView2WindowFeaturesVtbl vt = {FAKE_UNKNOWN(Features), HasPos, HasSize, Left, Top, Height, Width, {}};
  Features() { iface.lpVtbl = &vt; }
};

struct NewWindowArgs : Com<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgs> {
  std::wstring uri;
  BOOL handled = FALSE;
  Features* features = nullptr;  // owned: one reference
  ~NewWindowArgs() {
    if (features) release(features->ptr());
  }
  static HRESULT __stdcall get_Uri(ICoreWebView2NewWindowRequestedEventArgs* p, LPWSTR* out) {
    return *out = co_copy(self(p)->uri), S_OK;
  }
  static HRESULT __stdcall put_Handled(ICoreWebView2NewWindowRequestedEventArgs* p, BOOL v) { return self(p)->handled = v, S_OK; }
  static HRESULT __stdcall get_Features(ICoreWebView2NewWindowRequestedEventArgs* p, ICoreWebView2WindowFeatures** out) {
    // Lets a test leave the features out altogether. Webview::new_window() always supplies them
    // and shows a missing size through `has_size`.
    if (!self(p)->features) return *out = nullptr, E_NOINTERFACE;
    *out = self(p)->features->ptr();
    add_ref(*out);
    return S_OK;
  }
  static inline const ICoreWebView2NewWindowRequestedEventArgsVtbl vt = {FAKE_UNKNOWN(NewWindowArgs), get_Uri, {}, put_Handled,
                                                                          {}, get_Features};
  NewWindowArgs() { iface.lpVtbl = &vt; }
};

struct Request : Com<Request, ICoreWebView2WebResourceRequest> {
  std::wstring uri, method = L"GET";
  static HRESULT __stdcall get_Uri(ICoreWebView2WebResourceRequest* p, LPWSTR* out) { return *out = co_copy(self(p)->uri), S_OK; }
  static HRESULT __stdcall get_Method(ICoreWebView2WebResourceRequest* p, LPWSTR* out) {
    return *out = co_copy(self(p)->method), S_OK;
  }
  static inline const ICoreWebView2WebResourceRequestVtbl vt = {FAKE_UNKNOWN(Request), get_Uri, {}, get_Method, {}};
  Request() { iface.lpVtbl = &vt; }
};

// Has no methods beyond IUnknown. CreateResponse fills it, and tests read its fields directly once
// it comes back through ResourceArgs.
struct Response : Com<Response, ICoreWebView2WebResourceResponse> {
  int status = 0;
  std::wstring reason, headers;
  std::string body;
  static inline const ICoreWebView2WebResourceResponseVtbl vt = {FAKE_UNKNOWN(Response), {}};
  Response() { iface.lpVtbl = &vt; }
};

struct ResourceArgs : Com<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgs> {
  // The reference from `new` belongs to these arguments and is dropped in the destructor.
  Request* request = new Request;
  ICoreWebView2WebResourceResponse* response = nullptr;  // one reference when set
  ~ResourceArgs() {
    release(request->ptr());
    release(response);
  }
  static HRESULT __stdcall get_Request(ICoreWebView2WebResourceRequestedEventArgs* p, ICoreWebView2WebResourceRequest** out) {
    *out = self(p)->request->ptr();
    add_ref(*out);
    return S_OK;
  }
  static HRESULT __stdcall put_Response(ICoreWebView2WebResourceRequestedEventArgs* p, ICoreWebView2WebResourceResponse* r) {
    // Adds the new reference before dropping the old one, so putting the same response twice does
    // not destroy it in between.
    add_ref(r);
    release(std::exchange(self(p)->response, r));
    return S_OK;
  }
  static inline const ICoreWebView2WebResourceRequestedEventArgsVtbl vt = {FAKE_UNKNOWN(ResourceArgs), get_Request, {},
                                                                            put_Response, {}};
  ResourceArgs() { iface.lpVtbl = &vt; }
  // Null when the handler left the request alone. The pointer is borrowed and ends with these
  // arguments, so it must be read before they are released.
  Response* answered() const { return response ? Response::self(response) : nullptr; }
};

struct PermissionArgs : Com<PermissionArgs, ICoreWebView2PermissionRequestedEventArgs> {
  std::wstring uri;
  PermissionKind kind = kPermissionMicrophone;
  // A request that no handler decides reads back as the default, which tests can tell from a
  // refusal.
  PermissionState state = kPermissionDefault;
  static HRESULT __stdcall get_Uri(ICoreWebView2PermissionRequestedEventArgs* p, LPWSTR* out) {
    return *out = co_copy(self(p)->uri), S_OK;
  }
  static HRESULT __stdcall get_Kind(ICoreWebView2PermissionRequestedEventArgs* p, PermissionKind* k) { return *k = self(p)->kind, S_OK; }
  static HRESULT __stdcall put_State(ICoreWebView2PermissionRequestedEventArgs* p, PermissionState s) {
    return self(p)->state = s, S_OK;
  }
  static inline const ICoreWebView2PermissionRequestedEventArgsVtbl vt = {FAKE_UNKNOWN(PermissionArgs), get_Uri, get_Kind, {},
                                                                           put_State, {}};
  PermissionArgs() { iface.lpVtbl = &vt; }
};

struct FailedArgs : Com<FailedArgs, ICoreWebView2ProcessFailedEventArgs> {
  ProcessFailedKind kind = kRenderProcessExited;
  static HRESULT __stdcall get_Kind(ICoreWebView2ProcessFailedEventArgs* p, ProcessFailedKind* k) { return *k = self(p)->kind, S_OK; }
  static inline const ICoreWebView2ProcessFailedEventArgsVtbl vt = {FAKE_UNKNOWN(FailedArgs), get_Kind};
  FailedArgs() { iface.lpVtbl = &vt; }
};

// ---- the webview: ICoreWebView2 and ICoreWebView2_2 on one object
struct Webview : Com<Webview, ICoreWebView2> {
  // The settings and the cookie manager each begin with one reference, owned by the webview and
  // released in its destructor.
  Settings* settings = new Settings;
  CookieManager* cookies = new CookieManager;
  // Set to false, it makes the object deny ICoreWebView2_2, like a runtime that lacks that
  // interface.
  bool has_v2 = true;
  // What get_Source answers. Navigate only records its address and fires no event, so a test that
  // needs a page to be showing sets this itself.
  std::wstring source = L"about:blank";
  std::vector<std::wstring> navigations, scripts, posts, executed, filters;
  std::vector<int> filter_contexts;
  int reloads = 0;
  // Held handlers by event, with their tokens.
  std::map<std::string, std::pair<INT64, void*>> handlers;
  // Each entry holds one reference until finish_scripts() or the destructor releases it.
  std::vector<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*> script_done;
  // One counter serves all events, so no two registrations share a token, even across different
  // events.
  INT64 next_token = 1;
  std::map<std::string, HRESULT> fail_add;  // an event whose add fails

  // Releases what is still held, including handlers the backend never removed. A forgotten removal
  // is therefore not seen in the live counts; tests look at `handlers` for it.
  ~Webview() {
    release(settings->ptr());
    release(cookies->ptr());
    for (auto& [k, h] : handlers) release(h.second);
    for (auto* h : script_done) release(h);
  }
  // Hides the version in Com, because this object answers to two interfaces. qi() finds it through
  // Self.
  static bool answers(const GUID& iid) {
    return same_guid(iid, IidOf<ICoreWebView2>::value) || same_guid(iid, IidOf<ICoreWebView2_2>::value);
  }
  static HRESULT __stdcall qi2(ICoreWebView2* p, const GUID& iid, void** out) {
    // Checked before the general lookup, which would always say yes to this interface.
    if (same_guid(iid, IidOf<ICoreWebView2_2>::value) && !self(p)->has_v2) return *out = nullptr, E_NOINTERFACE;
    return qi(p, iid, out);
  }
  static HRESULT __stdcall get_Settings(ICoreWebView2* p, ICoreWebView2Settings** out) {
    *out = self(p)->settings->ptr();
    add_ref(*out);
    return S_OK;
  }
  static HRESULT __stdcall get_Source(ICoreWebView2* p, LPWSTR* out) { return *out = co_copy(self(p)->source), S_OK; }
  static HRESULT __stdcall Navigate(ICoreWebView2* p, LPCWSTR uri) { return self(p)->navigations.push_back(uri), S_OK; }
  // The shared body of the add_ methods. The checks come before add_ref, so an add that fails
  // keeps no reference and gives out no token.
  static HRESULT hold(ICoreWebView2* p, const char* name, void* h, Token* t) {
    auto* w = self(p);
    if (auto f = w->fail_add.find(name); f != w->fail_add.end()) return f->second;
    if (w->handlers.count(name)) return E_UNEXPECTED;  // one handler per event in these tests
    add_ref(h);
    t->value = w->next_token++;
    w->handlers[name] = {t->value, h};
    return S_OK;
  }
  // Both the event and the token must match. Otherwise the handler stays held and the caller gets
  // E_INVALIDARG.
  static HRESULT drop(ICoreWebView2* p, const char* name, Token t) {
    auto* w = self(p);
    auto it = w->handlers.find(name);
    if (it == w->handlers.end() || it->second.first != t.value) return E_INVALIDARG;
    release(it->second.second);
    w->handlers.erase(it);
    return S_OK;
  }
// The event's name becomes the map key, which must be the same text that fire(), has_handler() and
// `fail_add` use.
#define FAKE_EVENT(Name, H)                                                                                     \
  static HRESULT __stdcall add_##Name(ICoreWebView2* p, H* h, Token* t) { return hold(p, #Name, h, t); }      \
  static HRESULT __stdcall remove_##Name(ICoreWebView2* p, Token t) { return drop(p, #Name, t); }
  FAKE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  FAKE_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  FAKE_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  FAKE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  FAKE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
#undef FAKE_EVENT
  static HRESULT __stdcall AddScript(ICoreWebView2* p, LPCWSTR js,
                                     ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) {
    // The script is recorded at once but its handler is only queued, so a test can see what was
    // added while the backend is still waiting.
    self(p)->scripts.push_back(js);
    add_ref(h);
    self(p)->script_done.push_back(h);
    return S_OK;
  }
  static HRESULT __stdcall ExecuteScript(ICoreWebView2* p, LPCWSTR js, ICoreWebView2ExecuteScriptCompletedHandler* h) {
    self(p)->executed.push_back(js);
    // Answers within the call, always with the JSON text null.
    h->lpVtbl->Invoke(h, S_OK, L"null");
    return S_OK;
  }
  static HRESULT __stdcall Reload(ICoreWebView2* p) { return ++self(p)->reloads, S_OK; }
  static HRESULT __stdcall Post(ICoreWebView2* p, LPCWSTR text) { return self(p)->posts.push_back(text), S_OK; }
  static HRESULT __stdcall AddFilter(ICoreWebView2* p, LPCWSTR uri, WebResourceContext c) {
    // The two lists grow together: an address and its context have the same index.
    self(p)->filters.push_back(uri);
    self(p)->filter_contexts.push_back(c);
    return S_OK;
  }
  static HRESULT __stdcall get_CookieManager(ICoreWebView2_2* p, ICoreWebView2CookieManager** out) {
    *out = self(p)->cookies->ptr();
    add_ref(*out);
    return S_OK;
  }
  static inline const ICoreWebView2_2Vtbl vt = {
      {&Webview::qi2, &Webview::add, &Webview::rel, get_Settings, get_Source, Navigate, {}, add_NavigationStarting,
       remove_NavigationStarting, {}, add_NavigationCompleted, remove_NavigationCompleted, {}, add_PermissionRequested,
       remove_PermissionRequested, add_ProcessFailed, remove_ProcessFailed, AddScript, {}, ExecuteScript, {}, Reload, {},
       Post, add_WebMessageReceived, remove_WebMessageReceived, {}, add_NewWindowRequested, remove_NewWindowRequested, {},
       add_WebResourceRequested, remove_WebResourceRequested, AddFilter, {}},
      {},
      get_CookieManager,
      {}};
  // The base table is the first member of the larger one, so the same pointer serves both
  // interfaces. A caller holding ICoreWebView2_2 reads on past the base to reach
  // get_CookieManager.
  Webview() { iface.lpVtbl = &vt.base; }

  // Completes the pending script additions.
  void finish_scripts(HRESULT hr = S_OK) {
    // Takes the list out first. A handler that adds another script while it runs then appends to a
    // new list, not to the one being walked, and that script waits for the next call.
    auto done = std::exchange(script_done, {});
    for (auto* h : done) {
      h->lpVtbl->Invoke(h, hr, L"id");
      release(h);
    }
  }
  template <class H, class Args>
  void fire(const char* name, Args* args) {
    // Uses up the caller's reference to the arguments, with or without a handler. Methods that
    // read a result afterwards take one more reference before they call this.
    auto it = handlers.find(name);
    if (it != handlers.end()) {
      auto* h = static_cast<H*>(it->second.second);
      add_ref(h);  // an event may remove its own handler
      h->lpVtbl->Invoke(h, ptr(), args->ptr());
      release(h);
    }
    release(args->ptr());
  }
  bool has_handler(const char* name) const { return handlers.count(name) > 0; }

  // Does not touch `source`, so the sender and the page shown can differ, as they do for a message
  // from a frame. With is_string false the body is never handed out.
  void message(const std::wstring& from, const std::wstring& body, bool is_string = true) {
    auto* a = new MessageArgs;
    a->source = from, a->body = body, a->is_string = is_string;
    fire<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived", a);
  }
  // Whether the navigation was cancelled.
  bool starting(const std::wstring& uri) {
    auto* a = new StartingArgs;
    a->uri = uri;
    // fire() drops one reference, so this second one keeps the arguments alive until the verdict
    // is read. The methods below that return a result do the same.
    add_ref(a->ptr());
    fire<ICoreWebView2NavigationStartingEventHandler>("NavigationStarting", a);
    bool cancelled = a->cancel;
    release(a->ptr());
    return cancelled;
  }
  void completed(bool success = true) {
    auto* a = new CompletedArgs;
    a->success = success ? TRUE : FALSE;
    fire<ICoreWebView2NavigationCompletedEventHandler>("NavigationCompleted", a);
  }
  // Whether it was handled (no window of the runtime's own).
  bool new_window(const std::wstring& uri, std::optional<std::pair<UINT32, UINT32>> size = {}) {
    auto* a = new NewWindowArgs;
    a->uri = uri;
    // Always present, so a request without a size is one whose features say that they have none.
    a->features = new Features;
    if (size) a->features->has_size = TRUE, a->features->width = size->first, a->features->height = size->second;
    add_ref(a->ptr());
    fire<ICoreWebView2NewWindowRequestedEventHandler>("NewWindowRequested", a);
    bool handled = a->handled;
    release(a->ptr());
    return handled;
  }
  struct Answer {
    bool answered = false;
    int status = 0;
    std::wstring headers;
    std::string body;
  };
  // Calls the handler for every address without looking at `filters`. The backend therefore has to
  // check the origin itself, which tests of foreign addresses rely on.
  Answer request(const std::wstring& uri, const std::wstring& method = L"GET") {
    auto* a = new ResourceArgs;
    a->request->uri = uri, a->request->method = method;
    add_ref(a->ptr());
    fire<ICoreWebView2WebResourceRequestedEventHandler>("WebResourceRequested", a);
    Answer out;
    // Copies the response out, because it is released together with the arguments below.
    if (auto* r = a->answered()) out = {true, r->status, r->headers, r->body};
    release(a->ptr());
    return out;
  }
  PermissionState permission(PermissionKind kind, const std::wstring& uri) {
    auto* a = new PermissionArgs;
    a->kind = kind, a->uri = uri;
    add_ref(a->ptr());
    fire<ICoreWebView2PermissionRequestedEventHandler>("PermissionRequested", a);
    auto s = a->state;
    release(a->ptr());
    return s;
  }
  void process_failed(ProcessFailedKind kind) {
    auto* a = new FailedArgs;
    a->kind = kind;
    fire<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed", a);
  }
};

struct Controller : Com<Controller, ICoreWebView2Controller> {
  // Owned by the controller. The backend reaches it through get_CoreWebView2, tests through this
  // pointer.
  Webview* webview = new Webview;
  // Keeps each call in order, not just the last value, so tests can tell that something was put
  // once or never.
  std::vector<BOOL> visible;
  std::vector<RECT> bounds;
  int focus = 0;
  int moved = 0;  // NotifyParentWindowPositionChanged
  // Close only sets this flag. It removes no handlers and releases nothing, so cleanup seen by a
  // test was done by the backend.
  bool closed = false;
  ~Controller() { release(webview->ptr()); }
  static HRESULT __stdcall put_IsVisible(ICoreWebView2Controller* p, BOOL v) { return self(p)->visible.push_back(v), S_OK; }
  static HRESULT __stdcall put_Bounds(ICoreWebView2Controller* p, RECT r) { return self(p)->bounds.push_back(r), S_OK; }
  static HRESULT __stdcall MoveFocus(ICoreWebView2Controller* p, MoveFocusReason) { return ++self(p)->focus, S_OK; }
  static HRESULT __stdcall Notify(ICoreWebView2Controller* p) { return ++self(p)->moved, S_OK; }
  static HRESULT __stdcall Close(ICoreWebView2Controller* p) { return self(p)->closed = true, S_OK; }
  static HRESULT __stdcall get_CoreWebView2(ICoreWebView2Controller* p, ICoreWebView2** out) {
    *out = self(p)->webview->ptr();
    add_ref(*out);
    return S_OK;
  }
  static inline const ICoreWebView2ControllerVtbl vt = {FAKE_UNKNOWN(Controller), {}, put_IsVisible, {}, put_Bounds, {},
                                                         MoveFocus, {}, Notify, Close, get_CoreWebView2};
  Controller() { iface.lpVtbl = &vt; }
};

struct Environment : Com<Environment, ICoreWebView2Environment> {
  std::vector<HWND> asked;
  // One reference to each handler, oldest first, until complete() or the destructor gives it back.
  std::vector<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*> pending;
  std::vector<Controller*> made;  // one reference each, the test's
  ~Environment() {
    for (auto* h : pending) release(h);
    for (auto* c : made) release(c->ptr());
  }
  static HRESULT __stdcall Create(ICoreWebView2Environment* p, HWND w, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
    self(p)->asked.push_back(w);
    // The backend may release its handler as soon as this call returns, so the queue needs its own
    // reference.
    add_ref(h);
    self(p)->pending.push_back(h);
    return S_OK;
  }
  static HRESULT __stdcall CreateResponse(ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                          LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
    auto* r = new Response;
    r->status = status, r->reason = reason, r->headers = headers;
    // A response may come without a stream; its body then stays empty.
    if (content) {
      // Reads in pieces until a read brings no bytes: a body of 5000 bytes takes 4096, then 904,
      // then 0. The count has to be tested because a stream may report success at its end.
      char buf[4096];
      ULONG n = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &n)) && n > 0) r->body.append(buf, n);
    }
    *out = r->ptr();
    return S_OK;
  }
  static HRESULT __stdcall Version(ICoreWebView2Environment*, LPWSTR* out) { return *out = co_copy(L"120.0.0.0"), S_OK; }
  static inline const ICoreWebView2EnvironmentVtbl vt = {FAKE_UNKNOWN(Environment), Create, CreateResponse, Version, {}};
  Environment() { iface.lpVtbl = &vt; }

  // Completes the oldest pending controller request; returns the new controller (or null).
  Controller* complete(HRESULT hr = S_OK) {
    // Null means either that nothing was pending or that `hr` was a failure, in which case the
    // handler is still called.
    if (pending.empty()) return nullptr;
    auto* h = pending.front();
    // Taken off the queue before it is invoked, so a handler that asks for another controller only
    // adds to the end.
    pending.erase(pending.begin());
    Controller* c = nullptr;
    if (SUCCEEDED(hr)) {
      c = new Controller;
      // `made` takes over the first reference. The handler below gets a borrowed pointer and must
      // add its own to keep the controller.
      made.push_back(c);
    }
    h->lpVtbl->Invoke(h, hr, c ? c->ptr() : nullptr);
    release(h);
    return c;
  }
};

// The window thread's loop, run by the test.
struct Loop {
  // Guards the queue because post() may come from other threads, such as one that is reading
  // cookies.
  std::mutex m;
  std::deque<std::function<void()>> tasks;
  // The thread that constructs the loop counts as the window thread, so it must be built on the
  // thread that later calls run().
  std::thread::id owner = std::this_thread::get_id();
  // Once true, post() refuses new tasks and returns false; those already queued still run.
  bool ended = false;
  bool post(std::function<void()> f) {
    std::lock_guard lock(m);
    if (ended) return false;
    tasks.push_back(std::move(f));
    return true;
  }
  // Runs what is queued, and what that queues, until nothing is left.
  int run() {
    int n = 0;
    for (;;) {
      std::function<void()> f;
      {
        // The lock covers only taking the task. Tasks may post more work, and holding the mutex
        // while one runs would deadlock.
        std::lock_guard lock(m);
        if (tasks.empty()) return n;
        f = std::move(tasks.front());
        tasks.pop_front();
      }
      // The task is destroyed at the end of this round, before the next one is taken, so
      // references it captured are released in order.
      f();
      ++n;
    }
  }
  bool on_thread() const { return std::this_thread::get_id() == owner; }
};

}  // namespace vornu::testing::wv2fake

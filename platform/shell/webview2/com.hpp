#pragma once
// COM plumbing for the declarations in abi.hpp: an owning reference, callee-allocated strings,
// handler objects made from a function, and HRESULT texts for the log.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell/webview2/abi.hpp"
#include "platform/windows/com.hpp"

namespace vornu::wv2 {

inline void add_ref(void* p) { platform::windows::com_add_ref(p); }
inline void release(void* p) { platform::windows::com_release(p); }

template <class T>
using Ref = platform::windows::ComRef<T>;

// The interface `I` of `p` through QueryInterface; empty when it has none.
template <class I>
Ref<I> query(void* p, HRESULT* hr_out = nullptr) {
  Ref<I> out;
  HRESULT hr = platform::windows::com_query(p, IidOf<I>::value, out.put_void());
  if (hr_out) *hr_out = hr;
  if (FAILED(hr)) out.reset();
  return out;
}

// An [out] LPWSTR the callee allocated with CoTaskMemAlloc.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(p_); }
  LPWSTR* put() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  LPCWSTR get() const { return p_; }
  // UTF-8, or none when absent, longer than `max_units` UTF-16 units, or not valid UTF-16.
  std::optional<std::string> utf8(std::size_t max_units) const;

 private:
  LPWSTR p_ = nullptr;
};

std::wstring widen(std::string_view utf8);
// "0x80070002 (The system cannot find the file specified.)"
std::string hr_text(HRESULT hr);

// Handler objects alive now, for tests that count what a run leaves behind.
inline std::atomic<int>& live_handlers() {
  static std::atomic<int> n{0};
  return n;
}

// A handler object implementing `H` (an InvokeVtbl interface) with `fn`; it starts with one
// reference, which the returned Ref holds.
template <class H, class V = typename H::Vtbl>
struct Handler;

template <class H, class... A>
struct Handler<H, InvokeVtbl<H, A...>> {
  using Fn = std::function<HRESULT(A...)>;
  struct Object {
    H iface;  // first: the interface pointer is the object's address
    std::atomic<ULONG> refs;
    Fn* fn;
  };
  static Object* self(H* h) { return reinterpret_cast<Object*>(h); }
  static HRESULT __stdcall query_interface(H* h, const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    if (same_guid(iid, kIidUnknown) || same_guid(iid, IidOf<H>::value)) {
      *out = h;
      add_ref_(h);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG __stdcall add_ref_(H* h) { return ++self(h)->refs; }
  static ULONG __stdcall release_(H* h) {
    ULONG n = --self(h)->refs;
    if (n == 0) {
      delete self(h)->fn;
      delete self(h);
      --live_handlers();
    }
    return n;
  }
  static HRESULT __stdcall invoke(H* h, A... a) {
    try {
      return (*self(h)->fn)(a...);
    } catch (...) {
      return E_FAIL;
    }
  }
  static constexpr InvokeVtbl<H, A...> vtbl = {query_interface, add_ref_, release_, invoke};
  static Ref<H> make(Fn fn) {
    auto* o = new Object{H{&vtbl}, 1, new Fn(std::move(fn))};
    ++live_handlers();
    return Ref<H>::adopt(&o->iface);
  }
};

template <class H, class F>
Ref<H> make_handler(F&& fn) {
  return Handler<H>::make(typename Handler<H>::Fn(std::forward<F>(fn)));
}

}  // namespace vornu::wv2

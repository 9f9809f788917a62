#pragma once
// One owned COM reference for every Windows backend. IUnknown's slots are called through the
// vtable itself, so interfaces declared as C structs of function pointers and the SDK's C++
// classes are held alike (both begin with the same three slots).
#include <windows.h>

#include <utility>

namespace vornu::platform::windows {

namespace com_detail {
struct UnknownSlots {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, const GUID&, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(void*);
  ULONG(STDMETHODCALLTYPE* Release)(void*);
};
struct UnknownLike {
  const UnknownSlots* lpVtbl;
};
inline UnknownLike* unknown(void* p) { return static_cast<UnknownLike*>(p); }
}  // namespace com_detail

inline void com_add_ref(void* p) {
  if (p) com_detail::unknown(p)->lpVtbl->AddRef(p);
}
inline void com_release(void* p) {
  if (p) com_detail::unknown(p)->lpVtbl->Release(p);
}
// QueryInterface on `p`; E_POINTER when there is no object.
inline HRESULT com_query(void* p, const GUID& iid, void** out) {
  if (!p) return E_POINTER;
  return com_detail::unknown(p)->lpVtbl->QueryInterface(p, iid, out);
}

// One reference, released with the object; a copy takes a reference of its own.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over the reference `p` carries.
  explicit ComRef(T* p) noexcept : p_(p) {}
  static ComRef adopt(T* p) { return ComRef(p); }
  static ComRef retain(T* p) {
    com_add_ref(p);
    return ComRef(p);
  }
  ComRef(const ComRef& o) : p_(o.p_) { com_add_ref(p_); }
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComRef() { reset(); }
  void reset() { com_release(std::exchange(p_, nullptr)); }
  // For an [out] parameter: what was held is released first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T* detach() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace vornu::platform::windows

#pragma once
// Reference counting for the double's objects, and the conversions its methods need.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace webview2_double {

// Every object of the double alive now; a program that released all it was given leaves 0.
extern std::atomic<long> live_objects;

// A counted reference. adopt() takes over a reference, share() adds one (there is no Attach that
// does either depending on the library).
template <class T>
class Ref {
public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  static Ref adopt(T* p) { Ref r; r.p_ = p; return r; }
  static Ref share(T* p) { if (p) p->AddRef(); return adopt(p); }
  Ref(const Ref& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { if (p_) p_->Release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { Ref().swap_with(*this); }
  // Hands a new reference to an out parameter.
  template <class I>
  HRESULT copy_to(I** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  T** put() { reset(); return &p_; }

private:
  void swap_with(Ref& o) { std::swap(p_, o.p_); }
  T* p_ = nullptr;
};

// An object implementing the interface of `Stub` and its bases; made with make<T>(...).
template <class Stub>
class Object : public Stub {
public:
  Object() { ++live_objects; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() { --live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (!Stub::implements(riid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<typename Stub::Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

private:
  std::atomic<ULONG> refs_{1};
};

template <class T, class... A>
Ref<T> make(A&&... args) {
  return Ref<T>::adopt(new T(std::forward<A>(args)...));
}

std::string utf8(std::wstring_view text);
std::string utf8(LPCWSTR text);  // "" for null
std::wstring wide(std::string_view text);
// A copy the caller frees with CoTaskMemFree, as the SDK's LPWSTR out parameters are.
HRESULT out_string(std::string_view text, LPWSTR* out);
HRESULT out_bool(bool value, BOOL* out);

}  // namespace webview2_double

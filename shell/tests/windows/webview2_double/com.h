#pragma once
// Reference counting for the double's objects, and the conversions its methods need.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "shell/com_ptr_windows.h"

namespace webview2_double {

// Every object of the double alive now; a program that released all it was given leaves 0.
extern std::atomic<long> live_objects;

// The shell's own counted reference (no Attach that adds one, as mingw's does).
template <class T>
using Ref = mirvel::shell::ComPtr<T>;

// Hands a new reference of `ref` to an out parameter, as the runtime's getters do.
template <class T, class I>
HRESULT copy_to(const Ref<T>& ref, I** out) {
  if (!out) return E_POINTER;
  *out = ref.get();
  if (*out) (*out)->AddRef();
  return S_OK;
}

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

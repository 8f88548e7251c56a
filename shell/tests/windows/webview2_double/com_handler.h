#pragma once
// Any WebView2 ...Handler over a std::function, for code that hands the double its callbacks
// (mingw has no WRL Callback<>).

#include <atomic>
#include <functional>
#include <utility>

#include <webview2_uuids.h>

namespace webview2_double {

template <class Method>
struct invoke_of;
template <class C, class... A>
struct invoke_of<HRESULT (C::*)(A...)> {
  template <class I>
  class Handler final : public I {
  public:
    explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
      if (!out) return E_POINTER;
      if (riid != __uuidof(IUnknown) && riid != __uuidof(I)) {
        *out = nullptr;
        return E_NOINTERFACE;
      }
      *out = static_cast<I*>(this);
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
    std::function<HRESULT(A...)> fn_;
    std::atomic<ULONG> refs_{1};
  };
};

// A new handler with one reference, which the caller owns.
template <class I, class F>
I* make_handler(F fn) {
  using Handler = typename invoke_of<decltype(&I::Invoke)>::template Handler<I>;
  return new Handler(std::move(fn));
}

}  // namespace webview2_double

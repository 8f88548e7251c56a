#pragma once
// A COM handler (any of WebView2's ...Handler interfaces: IUnknown plus one Invoke) over a
// std::function, in place of WRL's Callback<>, which mingw-w64 lacks. Invoke's parameters are
// read from the interface itself, so
//   make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
//       [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) { return S_OK; })
// is the whole use. The reference count is atomic: the runtime may release a handler on another
// thread than the one it called it on.

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include "shell/com_ptr_windows.h"

namespace mirvel::shell {

template <class I, class... Args>
class ComHandler final : public I {
public:
  explicit ComHandler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(I)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

namespace detail {
template <class I, class Owner, class... Args>
ComHandler<I, Args...>* handler_for(HRESULT (STDMETHODCALLTYPE Owner::*)(Args...));
}  // namespace detail

template <class I>
using HandlerOf = std::remove_pointer_t<decltype(detail::handler_for<I>(&I::Invoke))>;

template <class I, class F>
ComPtr<I> make_handler(F fn) {
  return ComPtr<I>::adopt(new HandlerOf<I>(std::move(fn)));
}

}  // namespace mirvel::shell

#pragma once
// One owned reference to a COM object. mingw-w64's Microsoft::WRL::ComPtr::Attach adds a
// reference where Microsoft's takes one over, so every object handed to it leaks; this one
// takes over exactly what it is given. Not thread-safe itself, like the objects it holds.

#include <unknwn.h>

#include <utility>

namespace mirvel::shell {

template <class T>
class ComPtr {
public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Takes over a reference the caller owns (a fresh object's first one).
  static ComPtr adopt(T* p) {
    ComPtr out;
    out.p_ = p;
    return out;
  }
  // Shares an object someone else holds (an argument of a callback): adds a reference.
  static ComPtr share(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: drops what was held, then lets the callee write a new reference.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

  // The object as another of its interfaces; empty when it has none.
  template <class U>
  ComPtr<U> as() const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out.put()));
    return out;
  }

private:
  T* p_ = nullptr;
};

}  // namespace mirvel::shell

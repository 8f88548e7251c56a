#pragma once
// Errors are values: an operation that can fail returns Result<T>. An Error is a chain of
// context messages, outermost first, as the service prints and logs them.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvel {

// What a failure of the system means to its caller. The platform's backend sets it from the
// system's own code, so callers ask for the outcome and never compare the system's numbers;
// context added later keeps it.
// in_use: held by another program (an address, a port).
enum class ErrorKind { other, not_found, exists, access_denied, timed_out, cancelled, busy, in_use };

class Error {
public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error in an outer message.
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const;
  ErrorKind kind() const { return kind_; }

  // The chain on one line, messages joined by ": ".
  std::string joined() const;

  // The multi-line report a failing program prints:
  //   Error: outer
  //
  //   Caused by:
  //       inner                 (exactly one inner message)
  //       0: inner / 1: next    (two or more, numbered, right-aligned in five columns)
  // ending with a line feed.
  std::string report() const;

private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::other;
};

template <typename T>
class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds an outer message to a failure; a success passes through.
  Result&& context(std::string outer) && {
    if (!ok()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace mirvel

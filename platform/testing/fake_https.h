#pragma once
// Https of scripted answers that records what it was asked. A URL answers what answer() gave it,
// each time it is asked: the head's lines (the status line, the declared Content-Length, the
// answer's own lines, the blank line), then the body in pieces, then the answer's error if it
// has one. As the system's clients do, no more of the body is handed over than its head declared,
// and a body that ends short of that is a failure. A URL without an answer fails before any head,
// as a refused connection does. A stop, asked before the transfer or between two pieces, and a
// receiver that says false end it as cancelled. Nothing blocks and no time passes.
//
// Thread-safe; the receiver is called without a lock held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/https.h"

namespace mirvel::platform::testing {

class FakeHttps : public Https {
public:
  // What a transfer that found no server answers.
  static constexpr char kRefused[] = "Could not connect to server";

  // Its members have initializers of their own, so that a test names only those it sets.
  struct Answer {
    // 0: no answer at all, only the error (kRefused when there is none).
    long status = 200;
    std::string body{};
    // The length the head declares: the body's size unless given; none when declare_length is
    // false.
    std::optional<std::uint64_t> length{};
    bool declare_length = true;
    // More lines of the head, without their line breaks ("Location: https://...").
    std::vector<std::string> headers{};
    // Ends the transfer once the body was handed over, as a connection reset or a stall would.
    std::optional<Error> error{};
    std::size_t piece = 16 * 1024;  // the size of the pieces the body comes in
    // Called once, after the body's first piece was handed over: a test's chance to act in the
    // middle of a transfer (to ask for the stop, say).
    std::function<void()> midway{};
  };

  // What get() was asked, without the stop.
  struct Request {
    std::string url, proxy, extra_root_pem;
    std::chrono::seconds connect_timeout{}, stall_timeout{};
    bool operator==(const Request&) const = default;
  };

  Result<HttpsHead> get(const HttpsGet& request, HttpsReceiver& receiver) override;

  void answer(const std::string& url, Answer answer);
  // A transfer to `url` that fails with `error` before any head.
  void fail(const std::string& url, Error error);

  // Every call so far, in order, answered or not.
  std::vector<Request> requests() const;

private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace mirvel::platform::testing

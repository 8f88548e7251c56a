#pragma once
// Waiting in tests for what another process or thread does.

#include <chrono>
#include <functional>
#include <thread>

namespace mirvel::platform::testing {

// Polls `cond` until it holds or `limit` passes; the limit is generous for slow, loaded machines.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace mirvel::platform::testing

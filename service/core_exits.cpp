/*
 * A flag under the mutex keeps a notice given while nobody waits; the next wait returns at once
 * and clears it, so several notices merge into one.
 */
#include "service/core_exits.h"

namespace mirvel::service {

void CoreExits::notify() {
  {
    std::lock_guard lock(mu_);
    noticed_ = true;
  }
  cv_.notify_all();
}

bool CoreExits::wait(std::stop_token stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, timeout, [&] { return noticed_; });
  noticed_ = false;
  return !stop.stop_requested();
}

}  // namespace mirvel::service

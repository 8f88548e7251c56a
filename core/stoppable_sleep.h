#pragma once
// A pause that a stop request cuts short, for threads whose owner stops and joins them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace mirvel {

// Sleeps for `duration` or until `stop` is requested, whichever comes first. True when the whole
// pause passed, false when a stop was requested (also before the call).
inline bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace mirvel

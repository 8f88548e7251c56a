/*
 * Answers the clock calls from the standard library and formats a local time as a fixed-width log
 * stamp.
 */
#include "platform/system_clock.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace mirvel::platform {

std::string log_stamp_text(const LocalTime& t) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return stamp;
}

std::chrono::steady_clock::time_point SystemClock::steady_now() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::system_now() { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

bool SystemClock::sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so a spurious wake-up goes back to waiting and only the timeout or
  // a stop ends it.
  cv.wait_for(lock, stop, duration, [] { return false; });
  // A stop that arrives just as the time runs out still counts as stopped.
  return !stop.stop_requested();
}

}  // namespace mirvel::platform

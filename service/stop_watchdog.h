#pragma once
// Watches the service's stop sequence: if it has not ended within the limit, the step it is
// stuck in is logged and the process is ended, so a deadlock becomes a log line, not a service
// that never stops. The watch runs on a thread the watchdog owns; destroying the watchdog (the
// stop has ended) stops and joins it. step() is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace mirvel::service {

inline constexpr std::chrono::milliseconds STOP_WATCHDOG_LIMIT{30'000};

// What the watchdog does at the limit, given the stuck step: the service logs it and ends the
// process; tests record it.
using StuckStop = std::function<void(const std::string& step)>;
void end_stuck_stop(const std::string& step);

class StopWatchdog {
public:
  explicit StopWatchdog(std::chrono::milliseconds limit = STOP_WATCHDOG_LIMIT, StuckStop stuck = end_stuck_stop);
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  // Names the step the stop sequence is in now.
  void step(std::string name);

private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::string step_ = "начало";
  std::jthread watch_;  // last: it starts once the rest is built
};

}  // namespace mirvel::service

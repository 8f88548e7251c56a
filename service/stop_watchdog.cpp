/*
 * Ends a stop that outlasts its limit: a thread waits for the destructor or the limit, then hands
 * the step named last to the handler.
 */
#include "service/stop_watchdog.h"

#include <cstdio>
#include <cstdlib>

#include "service/service_log.h"

namespace mirvel::service {

void end_stuck_stop(const std::string& step) {
  log_line("остановка службы зависла на шаге «" + step + "» - процесс завершается");
  // _Exit flushes no streams and runs no destructors, which could wait on the stuck threads.
  std::fflush(nullptr);
  std::_Exit(1);
}

StopWatchdog::StopWatchdog(std::chrono::milliseconds limit, StuckStop stuck)
    : watch_([this, limit, stuck = std::move(stuck)](std::stop_token done) {
        std::unique_lock lock(mu_);
        // Wakes only when the stop has ended (done) or the limit has passed.
        wake_.wait_for(lock, done, limit, [] { return false; });
        if (done.stop_requested()) return;
        std::string step = step_;
        // The handler runs unlocked, so step() never waits for it.
        lock.unlock();
        stuck(step);
      }) {}

StopWatchdog::~StopWatchdog() {
  watch_.request_stop();
  watch_.join();
}

void StopWatchdog::step(std::string name) {
  std::lock_guard lock(mu_);
  step_ = std::move(name);
}

}  // namespace mirvel::service

#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/backend_linux.h"
#include "platform/clock.h"

namespace mirvel::platform {

namespace {

class LinuxClock : public Clock {
public:
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }

  LocalTime local_time(std::chrono::system_clock::time_point t) override {
    time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    struct tm tm{};
    if (!::localtime_r(&secs, &tm)) return {};
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }

  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }

  bool sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds duration) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::unique_ptr<Clock> linux_backend::make_clock() { return std::make_unique<LinuxClock>(); }

}  // namespace mirvel::platform

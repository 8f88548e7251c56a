#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/backend_windows.h"
#include "platform/clock.h"

namespace mirvel::platform {

namespace {

// FILETIME counts 100 ns from 1601-01-01, the system clock from 1970-01-01.
constexpr int64_t kFiletimeOfUnixEpoch = 116444736000000000;

class WindowsClock : public Clock {
public:
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }

  LocalTime local_time(std::chrono::system_clock::time_point t) override {
    auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    int64_t ticks = secs * 10'000'000 + kFiletimeOfUnixEpoch;
    if (ticks < 0) return {};
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    if (!::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return {};
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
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

std::unique_ptr<Clock> windows_backend::make_clock() { return std::make_unique<WindowsClock>(); }

}  // namespace mirvel::platform

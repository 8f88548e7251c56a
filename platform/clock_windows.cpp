/*
 * Supplies the Windows backend's clock, which turns a time into local calendar fields by way of
 * FILETIME and SYSTEMTIME.
 */
#include <windows.h>

#include "platform/backend_windows.h"
#include "platform/system_clock.h"

namespace mirvel::platform {

namespace {

// FILETIME counts 100 ns from 1601-01-01, the system clock from 1970-01-01.
constexpr int64_t kFiletimeOfUnixEpoch = 116444736000000000;

class WindowsClock : public SystemClock {
public:
  LocalTime local_time(std::chrono::system_clock::time_point t) override {
    auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    // One second is 10,000,000 ticks, so one second after the Unix epoch gives 116444736010000000.
    int64_t ticks = secs * 10'000'000 + kFiletimeOfUnixEpoch;
    // A time before 1601 gives a default LocalTime, as does a failed conversion below.
    if (ticks < 0) return {};
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    if (!::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return {};
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
  }
};

}  // namespace

std::unique_ptr<Clock> windows_backend::make_clock() { return std::make_unique<WindowsClock>(); }

}  // namespace mirvel::platform

/*
 * Supplies the Linux backend's clock, whose local time comes from localtime_r.
 */
#include <time.h>

#include "platform/backend_linux.h"
#include "platform/system_clock.h"

namespace mirvel::platform {

namespace {

class LinuxClock : public SystemClock {
public:
  LocalTime local_time(std::chrono::system_clock::time_point t) override {
    // Floor keeps times before 1970 in the right second: half a second before the epoch gives -1,
    // not 0.
    time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    struct tm tm{};
    if (!::localtime_r(&secs, &tm)) return {};
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
};

}  // namespace

std::unique_ptr<Clock> linux_backend::make_clock() { return std::make_unique<LinuxClock>(); }

}  // namespace mirvel::platform

#pragma once
// The local wall-clock time (GetLocalTime), by the system's time zone. Safe from any thread.

#include <chrono>

namespace mirvel::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;       // month and day from 1
  int hour = 0, minute = 0, second = 0;  // hour 0 to 23
};

LocalTime to_local_time(std::chrono::system_clock::time_point t);

}  // namespace mirvel::platform

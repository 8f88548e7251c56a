/*
 * Rounds down to whole seconds before converting, also ahead of 1970: -0.5 s becomes -1, not 0.
 */
#include <time.h>

#include "platform/local_time.h"

namespace mirvel::platform {

LocalTime to_local_time(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm{};
  // A failed conversion gives all zeros, which month 0 tells from a real date.
  if (!::localtime_r(&secs, &tm)) return {};
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace mirvel::platform

/*
 * Turns the platform clock's reading into the unsigned millisecond count the service stores.
 */
#include "service/wall_clock.h"

#include <chrono>

namespace mirvel::service {

uint64_t wall_clock_ms(platform::Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  // A negative count cast to uint64_t would wrap to a huge time.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace mirvel::service

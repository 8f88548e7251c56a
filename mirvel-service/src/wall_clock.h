#pragma once
// The system clock as the service stores times: whole milliseconds since 1970-01-01 00:00 UTC.

#include <cstdint>
#include <functional>

namespace mirvel::service {

// Now in milliseconds since 1970, truncated; 0 while the clock stands before 1970.
uint64_t wall_clock_ms();

// Where a component needs the time it takes one of these, so tests can move the clock.
using WallClock = std::function<uint64_t()>;

}  // namespace mirvel::service

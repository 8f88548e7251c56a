#pragma once
// The wall clock as the service stores times: whole milliseconds since 1970-01-01 00:00 UTC.

#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace mirvel::service {

// The clock's wall time in milliseconds since 1970, truncated; 0 while it stands before 1970.
uint64_t wall_clock_ms(platform::Clock& clock);

// Where a component needs the time it takes one of these, so tests can move the clock.
using WallClock = std::function<uint64_t()>;

}  // namespace mirvel::service

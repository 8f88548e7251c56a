#pragma once
// How much memory this process has held at most, for tests that show a transfer does not keep
// its content in memory.

#include <cstdint>

namespace mirvel::platform::testing {

// The peak resident size of this process so far, in KiB; 0 when the system cannot tell.
uint64_t peak_resident_kib();

}  // namespace mirvel::platform::testing

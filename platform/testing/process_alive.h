#pragma once
// Whether a process of this machine still runs, for tests that see a process end which they did
// not start themselves (a service the manager started).

#include <cstdint>

namespace mirvel::platform::testing {

// False once the process has ended, also while nobody has collected its exit.
bool process_alive(uint32_t pid);

}  // namespace mirvel::platform::testing

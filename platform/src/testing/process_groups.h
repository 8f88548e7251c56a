#pragma once
// The end of a program that a test did not start itself and that may have started helpers of its
// own (the desktop program's web engine): the whole process group it leads. Programs started
// detached lead their own group.

#include <cstdint>

namespace mirvel::platform::testing {

// Ends by force every process of the group that `leader` leads. False when it leads none
// (no such process, or one in another's group): then nothing is ended.
bool kill_process_group(uint32_t leader);

}  // namespace mirvel::platform::testing

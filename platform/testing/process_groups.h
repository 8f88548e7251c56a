#pragma once
// The end of programs that a test did not start itself or that started helpers of their own
// (the desktop program's web engine, the service's cores): a whole process group. A child started
// with its own process group, and a program started detached, lead one whose id is their own.

#include <cstdint>
#include <optional>

namespace mirvel::platform::testing {

// The process group `pid` is in; nothing when no such process runs.
std::optional<uint32_t> process_group_of(uint32_t pid);

// Ends by force every process of group `group` (its leader's id, which names the group as long
// as any process of it lives, the leader ended or not). False when no process is in it, and for
// this process's own group, which it never ends.
bool kill_process_group(uint32_t group);

}  // namespace mirvel::platform::testing

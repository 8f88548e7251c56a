#pragma once
// The last step of a test that installed programs in a folder of its own: whatever still runs
// from there (a service the manager restarted after an update, its cores, a program it started
// in the session) is ended, so a test that failed half-way leaves nothing running.

#include <cstddef>
#include <filesystem>

#include "platform/processes.h"

namespace mirvel::platform::testing {

// Ends by force every process whose executable lies under `folder` (an absolute path), and
// answers how many it ended. Processes whose executable cannot be read are left alone.
std::size_t kill_processes_under(Processes& processes, const std::filesystem::path& folder);

}  // namespace mirvel::platform::testing

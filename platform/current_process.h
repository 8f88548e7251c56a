#pragma once
// The running process's own environment block, changed before any thread runs; its id is
// Processes::current_process_id.

#include <cstdint>
#include <string>

namespace mirvel::platform {

// Removes a variable from the process's own environment (SetEnvironmentVariableW(name, NULL)).
// A variable that is not there is no failure. Not thread-safe: call it before any thread runs.
// False when the system refuses (a malformed name).
bool remove_environment_variable(const std::string& name);

// Whether this process runs as the machine's own account (Windows: LocalSystem; Linux: root).
// False when the system cannot tell.
bool runs_as_system_account();

}  // namespace mirvel::platform

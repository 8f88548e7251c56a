/*
 * Answers from getpid, unsetenv and the effective user id; unsetenv also succeeds for an absent
 * variable and refuses an empty name or one with '='.
 */
#include <stdlib.h>
#include <unistd.h>

#include "platform/current_process.h"
#include "platform/processes_linux.h"

namespace mirvel::platform {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool remove_environment_variable(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

bool runs_as_system_account() { return ::geteuid() == 0; }

}  // namespace mirvel::platform

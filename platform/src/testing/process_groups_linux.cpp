#include <signal.h>
#include <unistd.h>

#include <climits>

#include "platform/testing/process_groups.h"

namespace mirvel::platform::testing {

bool kill_process_group(uint32_t leader) {
  if (leader <= 1 || leader > static_cast<uint32_t>(INT_MAX)) return false;
  const pid_t pid = static_cast<pid_t>(leader);
  // Never this test's own group, whatever the id given.
  if (::getpgid(pid) != pid || pid == ::getpgrp()) return false;
  return ::kill(-pid, SIGKILL) == 0;
}

}  // namespace mirvel::platform::testing

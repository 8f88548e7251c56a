/*
 * Looks up and kills process groups by id, turning away ids that pid_t cannot hold.
 */
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "platform/testing/process_groups.h"

namespace mirvel::platform::testing {

std::optional<uint32_t> process_group_of(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group <= 0) return std::nullopt;
  return static_cast<uint32_t>(group);
}

bool kill_process_group(uint32_t group) {
  // Group 1 is refused too, because kill(-1) would signal every process this one may signal.
  if (group <= 1 || group > static_cast<uint32_t>(INT_MAX)) return false;
  const pid_t id = static_cast<pid_t>(group);
  if (id == ::getpgrp()) return false;
  return ::kill(-id, SIGKILL) == 0;
}

}  // namespace mirvel::platform::testing

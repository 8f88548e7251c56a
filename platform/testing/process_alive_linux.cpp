#include <signal.h>

#include <fstream>
#include <string>

#include "platform/testing/process_alive.h"

namespace mirvel::platform::testing {

bool process_alive(uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie has ended; only its parent's wait is missing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace mirvel::platform::testing

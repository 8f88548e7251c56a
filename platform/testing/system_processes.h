#pragma once
// The system's processes, for the programs that tests start themselves.

#include <memory>

#include "platform/env.h"
#include "platform/process_environment.h"

namespace mirvel::platform::testing {

inline Processes& system_processes() {
  static const std::unique_ptr<Env> env = make_system_env(ProcessEnvironment::of_this_process());
  return env->processes();
}

}  // namespace mirvel::platform::testing

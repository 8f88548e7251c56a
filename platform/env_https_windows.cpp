/*
 * Pairs the shared Windows environment with the HTTPS that windows_backend makes, which the result
 * owns.
 */
#include "platform/backend_windows.h"
#include "platform/env.h"

namespace mirvel::platform {

std::unique_ptr<Env> make_system_env(const ProcessEnvironment& environment) {
  return windows_backend::make_env(environment, windows_backend::make_https());
}

}  // namespace mirvel::platform

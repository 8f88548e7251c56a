/*
 * Pairs the shared Linux environment with the HTTPS that linux_backend makes, which the result
 * owns.
 */
#include "platform/backend_linux.h"
#include "platform/env.h"

namespace mirvel::platform {

std::unique_ptr<Env> make_system_env(const ProcessEnvironment& environment) {
  return linux_backend::make_env(environment, linux_backend::make_https());
}

}  // namespace mirvel::platform

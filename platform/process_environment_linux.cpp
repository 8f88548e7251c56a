/*
 * Copies the variables out of environ, so later changes there do not show.
 */
#include "platform/process_environment.h"

#include <unistd.h>

#include <cstring>

namespace mirvel::platform {

ProcessEnvironment ProcessEnvironment::of_this_process() {
  ProcessEnvironment env;
  for (char** entry = ::environ; entry && *entry; ++entry) {
    // Split at the first '=', so "A=b=c" gives A the value "b=c".
    const char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    // Of a repeated name, emplace keeps the first entry.
    env.variables_.emplace(std::string(*entry, static_cast<size_t>(eq - *entry)), std::string(eq + 1));
  }
  return env;
}

}  // namespace mirvel::platform

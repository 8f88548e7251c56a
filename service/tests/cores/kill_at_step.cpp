// Linked into a test build of the service: when the update reaches the step that
// MIRVEL_TEST_KILL_AT names ("<executable>:<step>", e.g. "mirvel-service:backed-up"), the
// process ends at once with SIGKILL, as in a crash or a kill -9.

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/self_update.h"

namespace {

void kill_at(std::string_view exe, std::string_view step) {
  const char* wanted = std::getenv("MIRVEL_TEST_KILL_AT");
  if (wanted && std::string(exe) + ":" + std::string(step) == wanted) std::raise(SIGKILL);
}

const bool observing = (mirvel::service::set_update_step_observer(kill_at), true);

}  // namespace

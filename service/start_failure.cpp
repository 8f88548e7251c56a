/*
 * Gives each start step its own exit code, independent of the enumerators' order.
 */
#include "service/start_failure.h"

namespace mirvel::service {

uint32_t service_exit_code(StartStep step) {
  switch (step) {
    case StartStep::pending_update_thread: return 1;
    case StartStep::pipe_server_thread: return 2;
    case StartStep::supervisor_thread: return 3;
  }
  // Reached only by a value outside the enumerators.
  return 99;
}

}  // namespace mirvel::service

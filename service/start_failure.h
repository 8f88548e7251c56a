#pragma once
// A start of the service that failed, and the one table from the step that failed to the
// service-specific exit code that the service manager is told.

#include <cstdint>
#include <optional>

#include "core/result.h"

namespace mirvel::service {

// The start steps that can fail once the service manager knows the service.
enum class StartStep {
  pending_update_thread,
  pipe_server_thread,
  supervisor_thread,
};

struct FailedStart {
  StartStep step;
  Error error;
};

// What serve gives back: nothing after a stop, the failure when the start did not get through.
using ServeOutcome = std::optional<FailedStart>;

// The service-specific exit code for a failure at `step`; never 0.
uint32_t service_exit_code(StartStep step);

}  // namespace mirvel::service

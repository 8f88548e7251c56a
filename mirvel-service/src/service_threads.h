#pragma once
// Starting the service's two long-lived threads over one shared state.

#include "core/result.h"
#include "service/pipe_server_loop.h"
#include "service/service_state.h"
#include "service/supervisor.h"

namespace mirvel::service {

// Starts the pipe server and the supervisor on threads of their own, detached and never joined.
// A thread body that fails unexpectedly logs it and starts over. Fails when a thread cannot be
// created; the pipe server may then run already.
mirvel::Status start_service_threads(ServiceStateRef shared, PipeServerDeps pipe,
                                     SupervisorDeps supervisor);

// The same with the service's own parts.
mirvel::Status start_service_threads(ServiceStateRef shared);

}  // namespace mirvel::service

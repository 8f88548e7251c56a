#pragma once
// The service's start-up and stop: what runs between "running" and "stopped".

#include "service/stop_channel.h"

namespace mirvel::service {

// Ends stray cores from the install folder, starts the pending-update thread, the shared state,
// the pipe server and the supervisor; then waits on `stop` and takes the tunnel down. After
// that no request starts cores again, and every thread it started is stopped and joined.
void serve(StopChannel::Receiver& stop);

}  // namespace mirvel::service

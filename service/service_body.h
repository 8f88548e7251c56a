#pragma once
// The service's start-up and stop: what runs between "running" and "stopped".

#include "platform/env.h"
#include "service/start_failure.h"
#include "service/stop_channel.h"

namespace mirvel::service {

// Ends stray cores from the install folder, starts the pending-update thread, the shared state,
// the pipe server and the supervisor; then waits on `stop` and takes the tunnel down. After
// that no request starts cores again, and every thread it started is stopped and joined. Each
// start step logs one line. A step that fails ends the start: what started is stopped again
// and the failure is given back.
ServeOutcome serve(platform::Env& env, StopChannel::Receiver& stop);

// Removes the temporary files that writers of channels.json and tunnel.json killed before their
// rename left in the data folder, once they are old enough to be nobody's at work; logs how many
// when there were any. Part of serve's start, before anything of the run writes there.
void remove_stale_data_files(platform::Env& env);

}  // namespace mirvel::service

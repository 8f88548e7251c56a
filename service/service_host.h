#pragma once
// The service's entry: the command-line verbs, the service main that the service manager's
// dispatcher runs, and the control handler.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "service/start_failure.h"
#include "service/stop_channel.h"

namespace mirvel::service {

// The service body: runs until the receiver wakes, then takes the tunnel down; or gives back the
// start step that failed.
using ServeFn = std::function<ServeOutcome(StopChannel::Receiver& stop)>;

// Answers a control code: stop and shutdown send one stop signal, interrogate does nothing,
// anything else is not implemented (120).
uint32_t control_handler(uint32_t control, StopChannel::Sender& stop);

// The service main as the dispatcher calls it: register the handler, report running, serve,
// report stopped, through `control`. Failures are one line on standard error; a failed start
// reports stopped with its service-specific exit code (start_failure.h). Each start step logs
// one line.
void service_main(platform::ServiceControl& control, const ServeFn& serve);

// The program's main: runs the verb in args[1] (args[0] is the program) and gives the exit code:
// 0 on success, 1 for a failing verb (the error report on standard error), 2 for no verb. Under
// a service manager that keeps no standard error, the service's log also goes to service.log in
// the machine data folder (service_log.h); the console "run" keeps standard error alone.
int service_entry(platform::Env& env, const std::vector<std::string>& args, const ServeFn& serve);

}  // namespace mirvel::service

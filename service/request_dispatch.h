#pragma once
// Carrying a prepared request out on the service state.

#include <functional>
#include <optional>

#include "core/pipe_status.h"
#include "service/core_processes.h"
#include "service/prepared_request.h"
#include "service/service_state.h"
#include "service/update_handoff.h"

namespace mirvel::service {

// How cores are started, stopped and polled; the service's own are start_core, stop_core and
// poll_core of core_processes.h. start_core is given the ports the service holds, to let go of
// just before xray starts.
struct CoreControl {
  std::function<Result<CoreProcesses>(const ConnectPlan&, CorePortHold&)> start_core;
  std::function<void(CoreProcesses)> stop_core;
  std::function<void(std::optional<CoreProcesses>&)> poll_core;
};

// The service's own cores, at the site env names, through env; their output marks channels that
// keep failing in `channels`, and `exits` is told of their exits.
CoreControl service_core_control(platform::Env& env, std::shared_ptr<ChannelStore> channels,
                                 std::shared_ptr<CoreExits> exits = nullptr);

// Takes the state lock and carries the request out; the answer is built before the lock is
// released. An update releases the lock at once and is handed to the self-update.
pipe::Status dispatch_request(SharedServiceState& shared, PreparedRequest request,
                              const CoreControl& cores, const UpdateHandoff& update);

// Ends the held run, if any, and keeps holding the ports its xray's end left held
// (ServiceState::held_ports).
void end_core(ServiceState& st, const CoreControl& cores);

// poll_core, keeping the ports of a run found dead held as end_core does.
void remove_dead_core(ServiceState& st, const CoreControl& cores);

// "connected" for a running core: the channel in use when xray has named one, else the display
// name; the HTTP port in proxy-only mode, and with `proxy_pid` xray's process, which holds it.
pipe::Status connected_status(const CoreProcesses& core, bool proxy_pid = false);

}  // namespace mirvel::service

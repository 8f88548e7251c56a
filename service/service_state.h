#pragma once
// The state the pipe server, the supervisor and the service's start and stop share: the wanted
// connection, the cores running for it and the count of connects that turns the channel choice.
//
// Thread rule: every field is read and written only with SharedServiceState::mutex held. The
// supervisor releases it while it sleeps; the pipe server holds it for a whole dispatch. The
// channel statistics' own mutex is taken after this one, never before.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/core_port_hold.h"
#include "service/core_processes.h"
#include "service/worker_threads.h"

namespace mirvel::service {

struct ServiceState {
  // The cores running for the wanted connection. Present only while `plan` is.
  std::optional<CoreProcesses> core;
  // The wanted connection. Change it only through set_plan/clear_plan.
  std::optional<ConnectPlan> plan;
  // The last failure to start the cores, or the supervisor's give-up text.
  std::optional<std::string> last_error;
  // Whether last_error is a restart the supervisor refused because another program holds a port
  // of the core: the status then tells it while the plan stays.
  bool port_refusal = false;
  // Always set to 0 together (reset_restarts).
  uint32_t restart_delay_step = 0;
  uint32_t restarts = 0;
  // Bumped whenever `plan` is stored or cleared, so the supervisor can tell, after a pause
  // without the lock, that the plan it copied before the pause is no longer the wanted one.
  uint64_t plan_generation = 0;
  // Set once by the service's stop sequence: from then on no request starts cores.
  bool stopping = false;
  // The cores' ports while no run has them and the tunnel is still wanted: from a run's end until
  // the next start lets them go, a disconnect, a failed connect or the service's stop. Kept after
  // the supervisor gives up, until the person's next connect or disconnect: the proxy settings
  // may still point at them.
  CorePortHold held_ports;

  void set_plan(ConnectPlan p) {
    plan = std::move(p);
    ++plan_generation;
  }
  void clear_plan() {
    plan.reset();
    ++plan_generation;
  }
  void reset_restarts() { restart_delay_step = restarts = 0; }
  void clear_last_error() {
    last_error.reset();
    port_refusal = false;
  }
};

struct SharedServiceState {
  std::mutex mutex;
  ServiceState state;
  // Told by the runs' exit watchers, waited on by the supervisor; safe without the mutex.
  std::shared_ptr<CoreExits> core_exits = std::make_shared<CoreExits>();
  // The threads of accepted updates; safe without the mutex. The service's stop joins them.
  WorkerThreads update_runs;
  // The count of connect requests that passed validation, over the state's whole life; safe
  // without the mutex, since requests are prepared before it is taken. The value before each
  // increment turns the channel selection from one connect to the next.
  std::atomic<uint64_t> connects{0};
};

using ServiceStateRef = std::shared_ptr<SharedServiceState>;

inline ServiceStateRef make_service_state() { return std::make_shared<SharedServiceState>(); }

}  // namespace mirvel::service

#include "service/service_body.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "service/core_processes.h"
#include "service/self_update.h"
#include "service/service_log.h"
#include "service/service_state.h"
#include "service/service_threads.h"
#include "service/stop_watchdog.h"

namespace mirvel::service {

void serve(StopChannel::Receiver& stop) {
  if (uint32_t ended = kill_orphan_cores(); ended > 0) {
    log_line("добито осиротевших ядер: " + std::to_string(ended));
  }
  try {
    std::thread([] {
      try {
        finish_pending_update();
      } catch (const std::exception& e) {
        log_line(std::string("обновление: ") + e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    // The service cannot work without its threads.
    log_line(std::string("служба остановлена с ошибкой: ") + e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  ServiceStateRef state = make_service_state();
  if (auto r = start_service_threads(state); !r) {
    log_line("служба остановлена с ошибкой: " + r.error().joined());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  stop.wait();

  // A stop that hangs (a core that cannot be ended, a lock never released) ends the process
  // with the step it hung in.
  StopWatchdog watchdog;
  watchdog.step("блокировка состояния");
  // Held until the process ends: a connect arriving during the stop must not start cores that
  // outlive the service.
  auto* held = new std::unique_lock<std::mutex>(state->mutex);
  (void)held;
  ServiceState& s = state->state;
  s.clear_plan();
  if (s.core) {
    watchdog.step("остановка ядер");
    CoreProcesses core = std::move(*s.core);
    s.core.reset();
    stop_core(std::move(core));
  }
  // The threads keep their shares; this one is let go with the process.
  new ServiceStateRef(std::move(state));
}

}  // namespace mirvel::service

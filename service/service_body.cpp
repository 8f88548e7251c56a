#include "service/service_body.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/build_identity.h"
#include "core/release_signature.h"
#include "platform/paths.h"
#include "platform/stale_replacements.h"
#include "service/channel_store.h"
#include "service/core_processes.h"
#include "service/core_programs.h"
#include "service/self_update.h"
#include "service/service_log.h"
#include "service/service_state.h"
#include "service/service_threads.h"
#include "service/stop_watchdog.h"

namespace mirvel::service {

namespace fs = std::filesystem;

void remove_stale_data_files(platform::Env& env) {
  const fs::path data = env.paths().machine_data_dir();
  const fs::path owned[] = {data / CHANNELS_FILE, data / TUNNEL_CONFIG_FILE};
  if (size_t removed = platform::remove_stale_replacements(env.files(), env.clock(), owned); removed > 0) {
    log_line("запуск: убраны временные файлы прерванной записи: " + std::to_string(removed));
  }
}

ServeOutcome serve(platform::Env& env, StopChannel::Receiver& stop) {
  // Whoever reads the log of a build that trusts a key from a build folder learns it first.
  if (built_with_development_key()) log_line(program_banner("mirvel-service"));
  if (release_public_key().empty()) log_line("запуск: ключ выпуска негоден - обновления приниматься не будут");
  if (uint32_t ended = kill_orphan_cores(env.processes(), env.files(), service_core_site(env)); ended > 0) {
    log_line("добито осиротевших ядер: " + std::to_string(ended));
  } else {
    log_line("запуск: осиротевших ядер нет");
  }
  // Before the pipe is served, so no update of this run can be staging yet.
  remove_staging_copies(env);
  log_line("запуск: остатки прерванного обновления убраны");
  remove_stale_data_files(env);
  std::jthread pending_update;
  try {
    pending_update = std::jthread([&env](std::stop_token stop) {
      try {
        finish_pending_update(env, stop);
      } catch (const std::exception& e) {
        log_line(std::string("обновление: ") + e.what());
      }
    });
  } catch (const std::system_error& e) {
    return FailedStart{StartStep::pending_update_thread,
                       Error(e.what()).context("не удалось запустить поток отложенного обновления")};
  }
  log_line("запуск: поток отложенного обновления запущен");

  ServiceStateRef state = make_service_state();
  // The one store of the run: the pipe server, the supervisor and the cores' output readers
  // all mark and read channels in it.
  std::shared_ptr<ChannelStore> channels = service_channel_store(env);
  ServiceThreads threads;
  if (auto failed = threads.start(env, state, channels, [](std::string_view thread) {
        log_line("запуск: " + std::string(thread) + " запущен");
      })) {
    return failed;
  }

  stop.wait();

  // A stop that hangs (a core that cannot be ended, a lock never released, a thread that does
  // not stop) ends the process with the step it hung in.
  StopWatchdog watchdog;
  watchdog.step("блокировка состояния");
  {
    std::lock_guard lock(state->mutex);
    ServiceState& s = state->state;
    // A connect that waits for the lock now must not start cores that outlive the service.
    s.stopping = true;
    s.clear_plan();
    if (s.core) {
      watchdog.step("остановка ядер");
      CoreProcesses core = std::move(*s.core);
      s.core.reset();
      stop_core(std::move(core));
    }
    s.held_ports.release();
  }
  pending_update.request_stop();
  threads.stop([&watchdog](std::string_view thread) { watchdog.step(std::string(thread)); });
  watchdog.step("потоки обновления");
  state->update_runs.stop();
  watchdog.step("поток отложенного обновления");
  pending_update.join();
  return std::nullopt;
}

}  // namespace mirvel::service

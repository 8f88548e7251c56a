/*
 * Runs the pipe server loop and the supervisor loop on two threads that share one state and one
 * stop token. start() launches the pipe server first, and a failure to create the second thread
 * stops the first again. Each loop runs inside a wrapper that calls it again after a failure until
 * a stop is requested. A stop request cannot be taken back, so an object once stopped runs neither
 * loop if it is started again.
 */
#include "service/service_threads.h"

#include <exception>
#include <system_error>

#include "core/stoppable_sleep.h"
#include "service/service_log.h"

namespace mirvel::service {

namespace {

// An exception that left a thread's function would end the whole process, so both kinds are caught
// and logged here.
template <typename Body>
void run_until_stopped(const char* name, std::stop_token stop, const Body& body) {
  while (!stop.stop_requested()) {
    try {
      body();
    } catch (const std::exception& e) {
      log_line(std::string(name) + " упал: " + e.what());
    } catch (...) {
      log_line(std::string(name) + " упал");
    }
    // Keeps a body that fails at once from filling the log; a normal return of the body gets the
    // same pause.
    sleep_unless_stopped(stop, std::chrono::seconds(1));
  }
}

template <typename Body>
Status start_thread(std::thread& thread, const char* name, const char* failure, std::stop_token stop,
                    Body body) {
  try {
    // The thread owns its copy of the body but only the pointer `name`, so callers must pass text
    // that outlives it, such as a literal.
    thread = std::thread([name, stop, body = std::move(body)] { run_until_stopped(name, stop, body); });
  } catch (const std::system_error& e) {
    return Error(e.what()).context(failure);
  }
  return ok_status();
}

}  // namespace

std::optional<FailedStart> ServiceThreads::start(ServiceStateRef shared, PipeServerDeps pipe,
                                                 SupervisorDeps supervisor, const Started& started) {
  const std::stop_token token = stop_.get_token();
  auto pipe_started = start_thread(pipe_, "канал", "не удалось запустить поток канала", token,
                                   [shared, pipe = std::move(pipe), token] { pipe_server_loop(shared, pipe, token); });
  if (!pipe_started) return FailedStart{StartStep::pipe_server_thread, std::move(pipe_started).error()};
  if (started) started("поток канала");
  auto supervisor_started = start_thread(supervisor_, "надзор за ядрами", "не удалось запустить поток надзора",
                                         token, [shared, supervisor = std::move(supervisor), token] {
                                           supervisor_loop(shared, supervisor, token);
                                         });
  if (!supervisor_started) {
    // Joins the pipe server only: supervisor_ holds no thread, since its creation failed.
    stop();
    return FailedStart{StartStep::supervisor_thread, std::move(supervisor_started).error()};
  }
  if (started) started("поток надзора");
  return std::nullopt;
}

std::optional<FailedStart> ServiceThreads::start(platform::Env& env, ServiceStateRef shared,
                                                 std::shared_ptr<ChannelStore> channels, const Started& started) {
  // Copied out first, because the call below moves `shared` away.
  std::shared_ptr<CoreExits> exits = shared->core_exits;
  return start(std::move(shared), service_pipe_server_deps(env, channels, exits),
               service_supervisor_deps(env, channels, stop_token(), exits), started);
}

void ServiceThreads::stop(const std::function<void(std::string_view)>& joining) {
  // Both threads are asked before the first join, so they wind down side by side. On a second call
  // neither is joinable, which lets the destructor follow an explicit stop.
  stop_.request_stop();
  if (pipe_.joinable()) {
    if (joining) joining("поток канала");
    pipe_.join();
  }
  if (supervisor_.joinable()) {
    if (joining) joining("поток надзора");
    supervisor_.join();
  }
}

}  // namespace mirvel::service

/*
 * Runs the pipe server loop and the supervisor loop on two threads that share one service state
 * and one stop token. Each loop is wrapped so that an exception is logged and the loop begins
 * again, until a stop is requested. A start that fails halfway stops and joins what already runs,
 * so the caller gets both threads or neither.
 */
#include "service/service_threads.h"

#include <exception>
#include <system_error>

#include "core/stoppable_sleep.h"
#include "service/service_log.h"

namespace mirvel::service {

namespace {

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
    // Also reached when the body returns normally; the pause keeps a body that ends at once from
    // spinning and flooding the log.
    sleep_unless_stopped(stop, std::chrono::seconds(1));
  }
}

template <typename Body>
Status start_thread(std::thread& thread, const char* name, const char* failure, std::stop_token stop,
                    Body body) {
  try {
    thread = std::thread([name, stop, body = std::move(body)] { run_until_stopped(name, stop, body); });
  } catch (const std::system_error& e) {
    return Error(e.what()).context(failure);
  }
  return ok_status();
}

}  // namespace

Status ServiceThreads::start(ServiceStateRef shared, PipeServerDeps pipe, SupervisorDeps supervisor) {
  const std::stop_token token = stop_.get_token();
  auto started = start_thread(pipe_, "канал", "не удалось запустить поток канала", token,
                              [shared, pipe = std::move(pipe), token] { pipe_server_loop(shared, pipe, token); });
  if (started) {
    started = start_thread(supervisor_, "надзор за ядрами", "не удалось запустить поток надзора", token,
                           [shared, supervisor = std::move(supervisor), token] {
                             supervisor_loop(shared, supervisor, token);
                           });
  }
  // When only the supervisor fails, the pipe thread already runs and has to be joined: destroying
  // a joinable std::thread terminates the process.
  if (!started) stop();
  return started;
}

Status ServiceThreads::start(ServiceStateRef shared) {
  return start(std::move(shared), service_pipe_server_deps(), service_supervisor_deps(stop_token()));
}

// The stop is requested before the first join, so both loops wind down together. The joinable
// checks allow a call after a partial start or a second call.
void ServiceThreads::stop(const std::function<void(std::string_view)>& joining) {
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

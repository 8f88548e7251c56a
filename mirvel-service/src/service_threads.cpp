#include "service/service_threads.h"

#include <exception>
#include <thread>

#include "service/service_log.h"

namespace mirvel::service {

namespace {

template <typename Body>
void run_forever(const char* name, Body body) {
  for (;;) {
    try {
      body();
    } catch (const std::exception& e) {
      log_line(std::string(name) + " упал: " + e.what());
    } catch (...) {
      log_line(std::string(name) + " упал");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

template <typename Body>
mirvel::Status start_detached(const char* name, const char* failure, Body body) {
  try {
    std::thread([name, body = std::move(body)] { run_forever(name, body); }).detach();
  } catch (const std::exception& e) {
    return Error(e.what()).context(failure);
  }
  return ok_status();
}

}  // namespace

mirvel::Status start_service_threads(ServiceStateRef shared, PipeServerDeps pipe,
                                     SupervisorDeps supervisor) {
  auto started = start_detached("канал", "не удалось запустить поток канала",
                                [shared, pipe = std::move(pipe)] { pipe_server_loop(shared, pipe); });
  if (!started) return started;
  return start_detached("надзор за ядрами", "не удалось запустить поток надзора",
                        [shared, supervisor = std::move(supervisor)] { supervisor_loop(shared, supervisor); });
}

mirvel::Status start_service_threads(ServiceStateRef shared) {
  return start_service_threads(std::move(shared), service_pipe_server_deps(),
                               service_supervisor_deps());
}

}  // namespace mirvel::service

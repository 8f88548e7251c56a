#include "service_threads.h"

#include <exception>
#include <thread>

#include "service_log.h"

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

}  // namespace

mirvel::Status start_service_threads(ServiceStateRef shared, PipeServerDeps pipe,
                                     SupervisorDeps supervisor) {
  try {
    std::thread([shared, pipe = std::move(pipe)] {
      run_forever("канал", [&] { pipe_server_loop(shared, pipe); });
    }).detach();
  } catch (const std::exception& e) {
    return Error(e.what()).context("не удалось запустить поток канала");
  }
  try {
    std::thread([shared, supervisor = std::move(supervisor)] {
      run_forever("надзор за ядрами", [&] { supervisor_loop(shared, supervisor); });
    }).detach();
  } catch (const std::exception& e) {
    return Error(e.what()).context("не удалось запустить поток надзора");
  }
  return ok_status();
}

mirvel::Status start_service_threads(ServiceStateRef shared) {
  return start_service_threads(std::move(shared), service_pipe_server_deps(),
                               service_supervisor_deps());
}

}  // namespace mirvel::service

// A minimal service for the manager's tests: reports running, answers stop after an optional
// delay (MIRVEL_SCM_TEST_STOP_DELAY_MS), reports stopped. Controls it does not know get 120.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/process_environment.h"
#include "platform/service_manager.h"

using namespace mirvel::platform;

namespace {
std::mutex mu;
std::condition_variable cv;
bool stop = false;
}  // namespace

int main(int argc, char** argv) {
  const ProcessEnvironment environment = ProcessEnvironment::of_this_process();
  std::unique_ptr<Env> env = make_system_env(environment);
  ServiceControl& control = env->service_control();
  const std::string stop_delay = environment.value("MIRVEL_SCM_TEST_STOP_DELAY_MS");
  std::string name = argc > 1 ? argv[1] : "ScmTestService";
  auto r = control.start_service_ctrl_dispatcher(name, [&control, name, stop_delay] {
    auto h = control.register_service_ctrl_handler(name, [](uint32_t control) -> uint32_t {
      if (control == scm::kControlStop || control == scm::kControlShutdown) {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
        cv.notify_all();
        return scm::kNoError;
      }
      return control == scm::kControlInterrogate ? scm::kNoError : scm::kCallNotImplemented;
    });
    if (!h) return;
    (void)control.set_service_status(*h, scm::kStateRunning, scm::kAcceptStop | scm::kAcceptShutdown, 0);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [] { return stop; });
    }
    if (!stop_delay.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(stop_delay.c_str())));
    }
    (void)control.set_service_status(*h, scm::kStateStopped, 0, 0);
  });
  if (!r) {
    std::fputs(r.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}

// A minimal service for the manager's tests: reports running, answers stop after an optional
// delay (MIRVEL_SCM_TEST_STOP_DELAY_MS), reports stopped. Controls it does not know get 120.
//   scm-test-service [NAME [main-returns | pending]]
// "main-returns": the service's main returns at once, having reported nothing, as a service does
// whose start failed. "pending": it reports start-pending and stop-pending for a while
// (kPendingFor) before running and before stopped.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/process_environment.h"
#include "platform/service_manager.h"

using namespace mirvel::platform;

namespace {
constexpr auto kPendingFor = std::chrono::milliseconds(300);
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
  const std::string mode = argc > 2 ? argv[2] : "";
  auto r = control.start_service_ctrl_dispatcher(name, [&control, name, stop_delay, mode] {
    auto h = control.register_service_ctrl_handler(name, [](uint32_t control) -> uint32_t {
      if (control == scm::kControlStop || control == scm::kControlShutdown) {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
        cv.notify_all();
        return scm::kNoError;
      }
      return control == scm::kControlInterrogate ? scm::kNoError : scm::kCallNotImplemented;
    });
    if (!h || mode == "main-returns") return;
    if (mode == "pending") {
      (void)control.set_service_status(*h, scm::kStateStartPending, 0, 0);
      std::this_thread::sleep_for(kPendingFor);
    }
    (void)control.set_service_status(*h, scm::kStateRunning, scm::kAcceptStop | scm::kAcceptShutdown, 0);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [] { return stop; });
    }
    if (!stop_delay.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(stop_delay.c_str())));
    }
    if (mode == "pending") {
      (void)control.set_service_status(*h, scm::kStateStopPending, 0, 0);
      std::this_thread::sleep_for(kPendingFor);
    }
    (void)control.set_service_status(*h, scm::kStateStopped, 0, 0);
  });
  if (!r) {
    std::fputs(r.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}

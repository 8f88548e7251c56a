// The service whose start fails at its pipe-server thread, for the test of what a failed start
// reports to the service manager.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  using namespace mirvel::service;
  std::vector<std::string> args(argv, argv + argc);
  auto env = mirvel::platform::make_system_env(mirvel::platform::ProcessEnvironment::of_this_process());
  int code = service_entry(*env, args, [](StopChannel::Receiver&) -> ServeOutcome {
    return FailedStart{StartStep::pipe_server_thread,
                       mirvel::Error("Resource temporarily unavailable").context("не удалось запустить поток канала")};
  });
  std::fflush(nullptr);
  std::_Exit(code);
}

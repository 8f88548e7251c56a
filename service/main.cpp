#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "service/service_body.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  // A core that dies while its configuration is written must not end the service.
  mirvel::platform::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  // The one read of the environment: everything below takes its variables from the Env. The
  // service makes no HTTPS request, and so loads no HTTPS client.
  auto env = mirvel::platform::make_system_env_without_https(mirvel::platform::ProcessEnvironment::of_this_process());
  int code = mirvel::service::service_entry(*env, args, [&env](mirvel::service::StopChannel::Receiver& stop) {
    return mirvel::service::serve(*env, stop);
  });
  // Other threads may still run: end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "service/service_body.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  // A core that dies while its configuration is written must not end the service.
  mirvel::platform::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  int code = mirvel::service::service_entry(args, mirvel::service::serve);
  // Other threads may still run: end without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

// mirvel-desktop: the desktop program. It takes no command-line options.

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "desktop/desktop_main.h"
#include "desktop/page_table.h"
#include "platform/env.h"
#ifdef MIRVEL_TEST_HOOKS
#include "shell/test_control.h"
#endif

int main(int, char**) {
  // The one read of the environment: everything below takes its variables from here.
  auto variables = mirvel::platform::ProcessEnvironment::of_this_process();
#ifdef MIRVEL_TEST_HOOKS
  variables = mirvel::shell::adopt_test_session_env(std::move(variables));
#endif
  mirvel::desktop::install_terminate_handler();
  auto env = mirvel::platform::make_system_env(variables);
  int status = mirvel::desktop::desktop_main(
      mirvel::desktop::default_startup(*env, variables, mirvel::desktop::page_assets()));
  std::fflush(nullptr);
  // The web view's threads are still running; end without tearing down under them.
  std::_Exit(status);
}

// mirvel-desktop: the desktop program. It takes no command-line options.

#include <cstdio>
#include <cstdlib>

#include "desktop/desktop_main.h"
#include "desktop/page_table.h"
#include "platform/env.h"
#ifdef MIRVEL_TEST_HOOKS
#include "shell/test_control.h"
#endif

int main(int, char**) {
#ifdef MIRVEL_TEST_HOOKS
  mirvel::shell::adopt_test_session_env();
#endif
  mirvel::desktop::install_terminate_handler();
  // The one read of the environment: everything below takes its variables from here.
  const auto variables = mirvel::platform::ProcessEnvironment::of_this_process();
  auto env = mirvel::platform::make_system_env(variables);
  int status = mirvel::desktop::desktop_main(
      mirvel::desktop::default_startup(*env, variables, mirvel::desktop::page_assets()));
  std::fflush(nullptr);
  // The web view's threads are still running; end without tearing down under them.
  std::_Exit(status);
}

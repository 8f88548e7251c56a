// mirvel-desktop: the desktop program. It takes no command-line options but --version. The
// system's own entry (entry_linux.cpp, entry_windows.cpp) hands its arguments here as UTF-8.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/build_identity.h"

#include "desktop/desktop_main.h"
#include "desktop/process_entry.h"
#include "desktop/page_table.h"
#include "platform/env.h"
#include "shell/engine_debug_variables.h"
#ifdef MIRVEL_TEST_HOOKS
#include "shell/test_control.h"
#endif

int mirvel::desktop::process_entry(const std::vector<std::string>& arguments) {
  // Before any library is loaded on purpose: the web view's loader then comes only from the
  // program's own folder.
  mirvel::shell::restrict_library_search();
  if (arguments.size() == 2 && arguments[1] == "--version") {
    std::printf("%s\n", mirvel::program_banner("mirvel-desktop").c_str());
    return 0;
  }
  // Whoever reads the output of a build that trusts a key from a build folder learns it first.
  if (mirvel::built_with_development_key()) {
    std::fprintf(stderr, "%s\n", mirvel::program_banner("mirvel-desktop").c_str());
  }
  // The one read of the environment: everything below takes its variables from here.
  auto variables = mirvel::platform::ProcessEnvironment::of_this_process();
#ifdef MIRVEL_TEST_HOOKS
  variables = mirvel::shell::adopt_test_session_env(std::move(variables));
#endif
  // No inspector or debugging switch of the web engine survives into the web view.
  if (mirvel::Status removed = mirvel::shell::remove_engine_debug_variables(variables); !removed) {
    std::fprintf(stderr, "%s\n", removed.error().joined().c_str());
    return 101;
  }
  mirvel::desktop::install_terminate_handler();
  auto env = mirvel::platform::make_system_env(variables);
  mirvel::desktop::Startup startup = mirvel::desktop::default_startup(*env, variables, mirvel::desktop::page_assets());
#ifdef MIRVEL_TEST_HOOKS
  startup.trusts_test_root = true;
#endif
  int status = mirvel::desktop::desktop_main(startup);
  std::fflush(nullptr);
  // The web view's threads are still running; end without tearing down under them.
  std::_Exit(status);
}

#pragma once
// The desktop program's start-up: the proxy repairs, the crash litter, the shell's configuration, the
// compiled-in context built on a thread of its own, then the shell. Every start-up failure
// prints its text on standard error and gives status 101.

#include <functional>

#include "core/result.h"
#include "desktop/command_bridge.h"
#include "platform/env.h"
#include "shell/app_context.h"
#include "shell/shell.h"

namespace mirvel::desktop {

inline constexpr int kStartFailure = 101;
inline constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

// What desktop_main calls; tests replace the parts with recording ones.
struct Startup {
  std::function<void()> clear_process_proxy_env;
  std::function<void()> recover_proxy_at_start;
  std::function<void()> scrub_proxy_env_at_start;
  std::function<void()> remove_stale_temp_files;
  std::function<Result<shell::AppContext>(const shell::PageAssetTable&)> build_app_context;
  shell::ShellBackend* shells = nullptr;
  const shell::PageAssetTable* assets = nullptr;
  platform::Env* env = nullptr;
  // The variables read at the entry, handed on to the shell.
  platform::ProcessEnvironment environment;
  // Set by the test builds' entry only: the downloads then also trust the root that
  // MIRVEL_TEST_API_CA names.
  bool trusts_test_root = false;
};

// The program's own parts on env, and the system's shell, which gets `environment`.
Startup default_startup(platform::Env& env, const platform::ProcessEnvironment& environment,
                        const shell::PageAssetTable& assets);

// The shell configuration desktop_main registers: the three page facilities, setup_app, the
// window-event handler and the handler of `commands`.
shell::ShellConfig desktop_shell_config(platform::Env& env, CommandBridge& commands);

// Returns the exit status: what the shell's run gives, or 101. It owns the command bridge
// (trusting the test build's download root that the environment names), and closes it after the
// shell's main loop has ended.
int desktop_main(const Startup& startup);

// Ends the process with 101 when an exception escapes anywhere.
void install_terminate_handler();

}  // namespace mirvel::desktop

#include "desktop/desktop_main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "desktop/app_log.h"
#include "desktop/compiled_app_context.h"
#include "desktop/device_identity.h"
#include "desktop/command_bridge.h"
#include "platform/path_text.h"
#include "desktop/main_window.h"
#include "shell/http_facility.h"
#include "shell/sized_thread.h"
#include "desktop/stale_temp_files.h"
#include "desktop/system_proxy.h"
#include "desktop/update_download.h"
#include "desktop/app_info.h"

namespace mirvel::desktop {
namespace {

void print_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void install_terminate_handler() {
  std::set_terminate([] {
    std::string what = "unknown exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
    }
    std::fprintf(stderr, "mirvel-desktop: fatal error: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(kStartFailure);
  });
}

Startup default_startup(platform::Env& env, const platform::ProcessEnvironment& environment,
                        const shell::PageAssetTable& assets) {
  static std::unique_ptr<shell::ShellBackend> backend = shell::system_shell_backend();
  Startup s;
  s.clear_process_proxy_env = clear_process_proxy_env;
  s.recover_proxy_at_start = [&env] { recover_proxy_at_start(env); };
  s.scrub_proxy_env_at_start = [&env] { scrub_proxy_env_at_start(env); };
  s.remove_stale_temp_files = [&env] { (void)remove_stale_temp_files(env); };
  s.build_app_context = build_app_context;
  s.shells = backend.get();
  s.assets = &assets;
  s.env = &env;
  s.environment = environment;
  return s;
}

shell::ShellConfig desktop_shell_config(platform::Env& env, CommandBridge& commands) {
  shell::ShellConfig config;
  config.facilities.push_back(shell::Facility::Http);
  config.http.api = {std::string(app_info::API_HOST), 443};
  config.http.files = &env.files();
  // The page's requests take the person's Internet Settings as they stand at each request, as
  // the update downloads do.
  config.http.proxy_for = [&env](const std::string& host) { return system_proxy_for_host(env, host); };
  config.facilities.push_back(shell::Facility::Opener);
  config.processes = &env.processes();
  config.facilities.push_back(shell::Facility::FileDialog);
  config.setup = setup_app;
  config.log_line = [&env](const std::string& line) { append_log_line(env, line); };
  if (auto folder = app_data_dir(env)) config.log_file = platform::path_text(*folder / "app.log");
  config.window_event_handlers.push_back(window_event_shim);
  config.command_handler = commands.handler();
  return config;
}

int desktop_main(const Startup& startup) {
  startup.clear_process_proxy_env();
  startup.recover_proxy_at_start();
  startup.scrub_proxy_env_at_start();
  startup.remove_stale_temp_files();

  std::string download_root =
      startup.trusts_test_root ? test_download_root_pem(startup.env->files(), startup.environment) : std::string();
  auto commands = std::make_unique<CommandBridge>(*startup.env, std::move(download_root));
  shell::ShellConfig config = desktop_shell_config(*startup.env, *commands);
  config.environment = startup.environment;

  std::optional<Result<shell::AppContext>> built;
  Status started = shell::run_on_sized_thread("mirvel-context", kContextStackBytes,
                                              [&] { built.emplace(startup.build_app_context(*startup.assets)); });
  if (!started) {
    print_error("unable to create thread with 8MiB stack: " + started.error().joined());
    return kStartFailure;
  }
  if (!built->ok()) {
    print_error(built->error().joined());
    print_error("failed to create the generated context");
    return kStartFailure;
  }

  // Kept for the failure's line: a GUI program's standard error is seen by nobody but a caller
  // that redirected it, so the line goes to the program's log as well.
  auto log_line = config.log_line;
  auto shell = startup.shells->build(std::move(config), std::move(*built).value());
  if (!shell) {
    std::string line = "не удалось запустить окно Mirvel: " + shell.error().joined();
    print_error(line);
    if (log_line) log_line(line);
    return kStartFailure;
  }
  int status = (*shell)->run();
  // The main loop has ended: the page's calls next, then the tasks. A command that does not end
  // must not hold the exit up, nor have its bridge and shell taken from under it: the process
  // ends right after.
  if (!commands->close()) {
    (void)commands.release();
    (void)shell->release();
  }
  return status;
}

}  // namespace mirvel::desktop

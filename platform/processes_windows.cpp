/*
 * Wraps the Windows process functions in the Processes interface, so callers holding that
 * interface reach them by virtual call. The class keeps no state: each method passes its arguments
 * straight on and returns the answer as it came. Only the pipe takes a further step, its raw
 * handles being wrapped into the two end types before they are handed out.
 */
#include "platform/backend_windows.h"
#include "platform/current_process.h"
#include "platform/processes_windows.h"

namespace mirvel::platform {

namespace {

class WindowsProcesses : public Processes {
public:
  Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const SpawnOptions& options) override {
    return spawn_child(program, args, options);
  }
  Result<Pipe> make_pipe() override {
    // Neither end goes to a child, so both stay in this process and neither is inheritable.
    auto handles = make_pipe_handles(ChildEnd::none);
    if (!handles) return std::move(handles).error();
    return Pipe{pipe_read_end(std::move(handles->read)), pipe_write_end(std::move(handles->write))};
  }
  Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const DetachedOptions& options) override {
    // The qualifier is needed: the bare name would find this method first and call itself without
    // end. The same holds for the other forwards that share a name with their target.
    return platform::spawn_detached(program, args, options);
  }
  std::intptr_t shell_execute(const ShellExecuteRequest& request) override { return platform::shell_execute(request); }
  uint32_t current_process_id() override { return platform::current_process_id(); }
  bool runs_as_system_account() override { return platform::runs_as_system_account(); }
  Result<std::vector<ProcessInfo>> snapshot(SnapshotDetail detail) override { return process_snapshot(detail); }
  Result<OpenedProcess> open(uint32_t pid) override { return open_process(pid); }
  Result<ProcessUsage> usage(uint32_t pid) override { return process_usage(pid); }
  Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) override {
    return platform::canonical_path(path);
  }
  std::vector<TopLevelWindow> top_level_windows() override { return platform::top_level_windows(); }
};

}  // namespace

namespace windows_backend {

std::unique_ptr<Processes> make_processes() { return std::make_unique<WindowsProcesses>(); }

}  // namespace windows_backend

}  // namespace mirvel::platform

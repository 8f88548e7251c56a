/*
 * Implements the Processes interface for Linux as a thin layer over the platform's free functions,
 * whose results and errors it hands back. The object itself holds only the display name and the
 * elevator path, both given at construction. Callers get it from make_processes as a plain
 * Processes pointer, since the class is local to this file.
 */
#include "platform/processes_linux.h"

#include "platform/backend_linux.h"
#include "platform/current_process.h"
#include "platform/fd_linux.h"

namespace mirvel::platform {

namespace {

class LinuxProcesses : public Processes {
public:
  LinuxProcesses(std::string display, std::filesystem::path elevator)
      : display_(std::move(display)), elevator_(std::move(elevator)) {}

  Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const SpawnOptions& options) override {
    return spawn_child(program, args, options);
  }
  Result<Pipe> make_pipe() override {
    // Both descriptors are moved into their pipe ends, which own them from then on; on failure no
    // Pipe is made.
    auto fds = make_pipe_fds();
    if (!fds) return std::move(fds).error();
    return Pipe{pipe_read_end(std::move(fds->read)), pipe_write_end(std::move(fds->write))};
  }
  Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const DetachedOptions& options) override {
    // The namespace is needed here and in the similar calls below: the method hides the free
    // function of the same name, so an unqualified call would find the method itself.
    return platform::spawn_detached(program, args, options);
  }
  std::intptr_t shell_execute(const ShellExecuteRequest& request) override {
    return platform::shell_execute(request, elevator_);
  }
  uint32_t current_process_id() override { return platform::current_process_id(); }
  bool runs_as_system_account() override { return platform::runs_as_system_account(); }
  Result<std::vector<ProcessInfo>> snapshot(SnapshotDetail detail) override { return process_snapshot(detail); }
  Result<OpenedProcess> open(uint32_t pid) override { return open_process(pid); }
  Result<ProcessUsage> usage(uint32_t pid) override { return process_usage(pid); }
  Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) override {
    return platform::canonical_path(path);
  }
  std::vector<TopLevelWindow> top_level_windows() override { return platform::top_level_windows(display_); }

private:
  const std::string display_;
  std::filesystem::path elevator_;
};

}  // namespace

namespace linux_backend {

std::unique_ptr<Processes> make_processes(const ProcessEnvironment& environment, std::filesystem::path elevator) {
  // DISPLAY is read once, here, so a later change of the variable does not reach an object already
  // made.
  return std::make_unique<LinuxProcesses>(environment.value("DISPLAY"), std::move(elevator));
}

}  // namespace linux_backend

}  // namespace mirvel::platform

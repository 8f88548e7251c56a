#pragma once
// Processes that fail by a FaultPlan, in front of other ones. Facility "processes". Operations
// and their subjects: spawn, spawn_detached and shell_execute (the program's path), make_pipe
// (none), snapshot (none), open and usage (the process id in decimal), canonical_path (the
// path), top_level_windows (none); the calls of the handles: try_wait (the child's program
// path), image_path and kill (the opened process's id). A failure answers the fault's message,
// or the system error numbered by its status (EIO when it has none); shell_execute answers the
// status as its shell number (kShellOtherError when it has none), top_level_windows an empty
// list. A failed call starts, opens or ends nothing. current_process_id never fails.
// Thread-safe.

#include "platform/processes.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kProcessesFacility[] = "processes";

class FaultyProcesses : public Processes {
public:
  FaultyProcesses(Processes& target, FaultPlan& plan) : target_(target), gate_(plan, kProcessesFacility) {}

  Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const SpawnOptions& options) override;
  Result<Pipe> make_pipe() override;
  Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const DetachedOptions& options) override;
  std::intptr_t shell_execute(const ShellExecuteRequest& request) override;
  uint32_t current_process_id() override { return target_.current_process_id(); }
  bool runs_as_system_account() override { return target_.runs_as_system_account(); }
  Result<std::vector<ProcessInfo>> snapshot(SnapshotDetail detail) override;
  Result<OpenedProcess> open(uint32_t pid) override;
  Result<ProcessUsage> usage(uint32_t pid) override;
  Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) override;
  std::vector<TopLevelWindow> top_level_windows() override;

private:
  Processes& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing

#pragma once
// A machine's process table in memory, for program logic that looks at other processes and ends
// some: snapshot, open, usage and the window list answer from the table a test fills, and a kill
// takes the process out of it and is recorded. The shell's starts are recorded too and answered
// with a set shell number, so no test starts a program through the shell by accident. Children,
// pipes, detached programs and canonical paths are the target's (the system's, in tests that run
// the test-double cores).
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/processes.h"

namespace mirvel::platform::testing {

class FakeProcesses : public Processes {
public:
  explicit FakeProcesses(Processes& target) : target_(target) {}

  // Puts a process in the table (replacing one of the same id); a zero id takes the next free
  // one above every id given so far. Answers the id.
  uint32_t add(ProcessInfo info, ProcessUsage usage = {});
  // The process ends by itself: it leaves the table, unrecorded.
  void end(uint32_t pid);
  void set_windows(std::vector<TopLevelWindow> windows);
  void set_current_process_id(uint32_t pid);
  void set_system_account(bool system);
  // What shell_execute answers from now on; kShellStarted at first.
  void set_shell_answer(std::intptr_t answer);

  // The ids opened, and the ids killed through an opened process, in call order.
  std::vector<uint32_t> opened() const;
  std::vector<uint32_t> killed() const;
  std::vector<ShellExecuteRequest> shell_requests() const;

  Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const SpawnOptions& options) override {
    return target_.spawn(program, args, options);
  }
  Result<Pipe> make_pipe() override { return target_.make_pipe(); }
  Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const DetachedOptions& options) override {
    return target_.spawn_detached(program, args, options);
  }
  Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) override {
    return target_.canonical_path(path);
  }

  std::intptr_t shell_execute(const ShellExecuteRequest& request) override;
  uint32_t current_process_id() override;
  // As set_system_account said; the target's answer until then.
  bool runs_as_system_account() override;
  // Exactly as the table holds them, `exe` and `argv0` left out for SnapshotDetail::names.
  Result<std::vector<ProcessInfo>> snapshot(SnapshotDetail detail) override;
  // ESRCH for an id not in the table.
  Result<OpenedProcess> open(uint32_t pid) override;
  Result<ProcessUsage> usage(uint32_t pid) override;
  std::vector<TopLevelWindow> top_level_windows() override;

private:
  class Opened;
  struct Entry {
    ProcessInfo info;
    ProcessUsage usage;
  };

  Processes& target_;
  mutable std::mutex mu_;
  std::map<uint32_t, Entry> table_;
  uint32_t highest_ = 0;
  uint32_t self_ = 1;
  std::optional<bool> system_account_;
  std::intptr_t shell_answer_ = kShellStarted;
  std::vector<TopLevelWindow> windows_;
  std::vector<uint32_t> opened_;
  std::vector<uint32_t> killed_;
  std::vector<ShellExecuteRequest> shell_requests_;
};

}  // namespace mirvel::platform::testing

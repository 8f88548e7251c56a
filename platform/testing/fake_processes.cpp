/*
 * Serves process queries from a map keyed by id. Opening a process gives a handle that keeps the
 * id and a reference to the table, not a copy, so its calls look the process up again and see what
 * changed since. A kill and end() both erase the entry, but the kill alone is logged.
 */
#include "platform/testing/fake_processes.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/os_error.h"

namespace mirvel::platform::testing {

// Held by its id as a pidfd holds a process: a kill after the process ended finds it gone.
class FakeProcesses::Opened : public OpenedProcessBackend {
public:
  // The table must outlive the handle, whose calls lock its mutex and read its map through this
  // reference.
  Opened(FakeProcesses& table, uint32_t pid) : table_(table), pid_(pid) {}

  Result<std::filesystem::path> image_path() const override {
    std::lock_guard lock(table_.mu_);
    auto it = table_.table_.find(pid_);
    if (it == table_.table_.end()) return os_error(ESRCH);
    // An empty path in the table stands for a process that is there but whose image can't be read,
    // which callers can tell from one that is gone (ESRCH).
    if (it->second.info.exe.empty()) return os_error(EACCES);
    return it->second.info.exe;
  }

  Status kill() override {
    std::lock_guard lock(table_.mu_);
    // The erase is both the test and the act, under one lock: of two kills of the same process,
    // the second erases nothing, gets ESRCH and is not logged.
    if (table_.table_.erase(pid_) == 0) return os_error(ESRCH);
    table_.killed_.push_back(pid_);
    return ok_status();
  }

private:
  FakeProcesses& table_;
  uint32_t pid_;
};

uint32_t FakeProcesses::add(ProcessInfo info, ProcessUsage usage) {
  std::lock_guard lock(mu_);
  // Ids given explicitly raise highest_ too, and end() or a kill does not lower it. After an add
  // with id 40 the next zero id becomes 41, even if 40 has ended.
  if (info.pid == 0) info.pid = highest_ + 1;
  highest_ = std::max(highest_, info.pid);
  uint32_t pid = info.pid;
  table_[pid] = Entry{std::move(info), usage};
  return pid;
}

void FakeProcesses::end(uint32_t pid) {
  std::lock_guard lock(mu_);
  table_.erase(pid);
}

void FakeProcesses::set_windows(std::vector<TopLevelWindow> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}

void FakeProcesses::set_current_process_id(uint32_t pid) {
  std::lock_guard lock(mu_);
  self_ = pid;
}

void FakeProcesses::set_system_account(bool system) {
  std::lock_guard lock(mu_);
  system_account_ = system;
}

// The inner block releases the lock before the target is asked, so a slow target does not hold up
// other users of the table.
bool FakeProcesses::runs_as_system_account() {
  {
    std::lock_guard lock(mu_);
    if (system_account_) return *system_account_;
  }
  return target_.runs_as_system_account();
}

void FakeProcesses::set_shell_answer(std::intptr_t answer) {
  std::lock_guard lock(mu_);
  shell_answer_ = answer;
}

std::vector<uint32_t> FakeProcesses::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<uint32_t> FakeProcesses::killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

std::vector<ShellExecuteRequest> FakeProcesses::shell_requests() const {
  std::lock_guard lock(mu_);
  return shell_requests_;
}

std::intptr_t FakeProcesses::shell_execute(const ShellExecuteRequest& request) {
  std::lock_guard lock(mu_);
  shell_requests_.push_back(request);
  return shell_answer_;
}

uint32_t FakeProcesses::current_process_id() {
  std::lock_guard lock(mu_);
  return self_;
}

Result<std::vector<ProcessInfo>> FakeProcesses::snapshot(SnapshotDetail detail) {
  std::lock_guard lock(mu_);
  std::vector<ProcessInfo> out;
  // The map yields ascending ids. The info is copied before fields are cleared, so the table keeps
  // them for a later, fuller snapshot.
  for (const auto& [pid, entry] : table_) {
    ProcessInfo info = entry.info;
    if (detail == SnapshotDetail::names) {
      info.exe.clear();
      info.argv0.clear();
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<OpenedProcess> FakeProcesses::open(uint32_t pid) {
  std::lock_guard lock(mu_);
  if (!table_.contains(pid)) return os_error(ESRCH);
  // Logged after the check, so a failed open does not appear in opened(). Making the handle under
  // the lock is fine, as its constructor does not lock.
  opened_.push_back(pid);
  return OpenedProcess(pid, std::make_unique<Opened>(*this, pid));
}

Result<ProcessUsage> FakeProcesses::usage(uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = table_.find(pid);
  if (it == table_.end()) return os_error(ESRCH);
  return it->second.usage;
}

std::vector<TopLevelWindow> FakeProcesses::top_level_windows() {
  std::lock_guard lock(mu_);
  return windows_;
}

}  // namespace mirvel::platform::testing

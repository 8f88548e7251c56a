#pragma once
// What Processes tells of the processes running now (Windows: a Toolhelp snapshot), and a
// process opened by its id for a look at its image and a forced end (Windows: OpenProcess,
// QueryFullProcessImageNameW, TerminateProcess).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mirvel::platform {

struct ProcessInfo {
  uint32_t pid = 0;
  // The executable file name the process was started with (the kernel keeps at most 15 bytes
  // of it), as valid UTF-8: undecodable bytes become U+FFFD. Unchanged by a later rename of the
  // file. Not lower-cased.
  std::string name;
  // The full path of its executable; empty when it cannot be read (another user's process
  // without the right to look, a kernel thread) or the file has been deleted.
  std::filesystem::path exe;
  // Its first argument as the process left it (raw bytes); empty when unreadable.
  std::string argv0;
};

// How much to read of each process: the names alone are about three times as quick.
enum class SnapshotDetail { names, names_and_paths };

// What a backend's opened process does; OpenedProcess forwards to it and destroys it to let go.
class OpenedProcessBackend {
public:
  virtual ~OpenedProcessBackend() = default;
  virtual Result<std::filesystem::path> image_path() const = 0;
  virtual Status kill() = 0;
};

// A process held by its id: while it is held the id cannot name another process, so the image
// looked at is the one that is killed. Made by Processes::open; one thread at a time.
class OpenedProcess {
public:
  OpenedProcess(uint32_t pid, std::unique_ptr<OpenedProcessBackend> backend)
      : pid_(pid), backend_(std::move(backend)) {}

  uint32_t pid() const { return pid_; }
  // The full path of its executable, links resolved as the system reports it.
  Result<std::filesystem::path> image_path() const { return backend_->image_path(); }
  // Ends it by force (SIGKILL; Windows: TerminateProcess with exit code 1), without waiting.
  Status kill() { return backend_->kill(); }

private:
  uint32_t pid_;
  std::unique_ptr<OpenedProcessBackend> backend_;
};

// What a process holds of the machine (Windows: GetProcessMemoryInfo's working set and
// GetProcessTimes).
struct ProcessUsage {
  uint64_t resident_bytes = 0;
  std::chrono::nanoseconds cpu_time{0};  // user and system time since its start
};

}  // namespace mirvel::platform

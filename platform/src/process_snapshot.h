#pragma once
// The processes running now (Windows: a Toolhelp snapshot), and a process opened by its id for a
// look at its image and a forced end (Windows: OpenProcess, QueryFullProcessImageNameW,
// TerminateProcess). Safe from any thread; nothing is cached.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/pipe_ends.h"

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

// The running processes in ascending id order, zombies left out. Processes that end during the
// walk are skipped. With SnapshotDetail::names, `exe` and `argv0` stay empty. Fails only when
// the process list cannot be read at all.
Result<std::vector<ProcessInfo>> process_snapshot(
    SnapshotDetail detail = SnapshotDetail::names_and_paths);

// A process held by its id: while it is held the id cannot name another process, so the image
// looked at is the one that is killed.
class OpenedProcess {
public:
  // Fails when no such process runs or it cannot be opened.
  static Result<OpenedProcess> open(uint32_t pid);

  uint32_t pid() const { return pid_; }
  // The full path of its executable, links resolved as the system reports it.
  Result<std::filesystem::path> image_path() const;
  // Ends it by force (SIGKILL; Windows: TerminateProcess with exit code 1), without waiting.
  Status kill();

private:
  OpenedProcess(uint32_t pid, OwnedFd fd) : pid_(pid), fd_(std::move(fd)) {}
  uint32_t pid_;
  OwnedFd fd_;
};

// What a process holds of the machine (Windows: GetProcessMemoryInfo's working set and
// GetProcessTimes).
struct ProcessUsage {
  uint64_t resident_bytes = 0;
  std::chrono::nanoseconds cpu_time{0};  // user and system time since its start
};

// Fails when no such process runs or its figures cannot be read.
Result<ProcessUsage> process_usage(uint32_t pid);

// The canonical form of an existing path: absolute, links and "."/".." resolved.
// Fails with the system's error.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace mirvel::platform

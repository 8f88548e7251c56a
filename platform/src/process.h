#pragma once
// Child processes (Windows: CreateProcessW, TerminateProcess, WaitForSingleObject). A child is
// started from an argument vector, never through a shell; it inherits the environment and the
// working folder, and each standard stream is inherited, the null device or a new pipe. Every
// other descriptor of this process is close-on-exec, so a child holds only its own streams.
//
// A ChildProcess has one owner and is not safe for use from several threads at once. It never
// signals its process id after it has reaped the child, so it cannot hit a reused id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

enum class Stdio { inherit, null_device, pipe };

struct SpawnOptions {
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // exit code, or the signal number when signalled
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
public:
  // Starts `program` (a path; no search in PATH) with `args` after the program path. argv[0] is
  // the program path. A failed start (a missing file, no right to execute, not a program) is
  // reported at once as the system's error; no child is left behind.
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child still running (kill_and_wait) unless it was detached.
  ~ChildProcess();

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  // The parent's ends of the pipes asked for; empty when the stream is not a pipe or the end
  // was taken already.
  std::optional<PipeWriteEnd> take_stdin();
  std::optional<PipeReadEnd> take_stdout();
  std::optional<PipeReadEnd> take_stderr();

  // Whether the child has exited, without blocking: its status once it has, nothing while it
  // runs. Fails only on a system error.
  Result<std::optional<ExitStatus>> try_wait();

  // Kills the child (SIGKILL; Windows: TerminateProcess with exit code 1) unless it has been
  // reaped already, then waits for it without time-out. A child that had already exited counts
  // as ended. Closes the pipe ends still held. Returns how it ended.
  Result<ExitStatus> kill_and_wait();

  // Lets the child run on: it is neither waited for nor ended by this object. On Linux it stays
  // a zombie after it exits until this process ends.
  void detach();

private:
  ChildProcess() = default;
  void reset();

  int32_t pid_ = -1;  // the system's process id (pid_t is a 32-bit int)
  bool reaped_ = true;
  ExitStatus status_;
  std::optional<PipeWriteEnd> in_;
  std::optional<PipeReadEnd> out_;
  std::optional<PipeReadEnd> err_;
};

// Makes writes to a pipe whose reader has gone fail with EPIPE instead of ending this process.
// Children get the default disposition back.
void ignore_sigpipe();

}  // namespace mirvel::platform

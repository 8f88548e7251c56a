#pragma once
// Child processes (Windows: CreateProcessW, TerminateProcess, WaitForSingleObject), started by
// Processes::spawn. A child is started from an argument vector, never through a shell; it
// inherits the environment and the working folder, and each standard stream is inherited, the
// null device or a new pipe. Every other descriptor of this process is close-on-exec, so a
// child holds only its own streams.
//
// A ChildProcess has one owner and is not safe for use from several threads at once. It never
// signals its process id after it has reaped the child, so it cannot hit a reused id.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/pipe_ends.h"

namespace mirvel::platform {

// append_file: output appended to SpawnOptions::output_file, created when missing (not for
// standard input).
enum class Stdio { inherit, null_device, pipe, append_file };

struct SpawnOptions {
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // The whole environment ("NAME=value" entries), or nothing to inherit this process's.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // The child leads a process group of its own, which the processes it starts join (Windows:
  // CREATE_NEW_PROCESS_GROUP).
  bool own_process_group = false;
  std::filesystem::path output_file = {};
};

// How a child ended: its exit code, or the signal that ended it (Windows has no signals).
// Callers ask killed() rather than compare a signal number.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // exit code, or the signal number when signalled
  bool operator==(const ExitStatus&) const = default;
  // Ended at once from outside, as kill_and_wait and OpenedProcess::kill end a process.
  bool killed() const;
};

// What a backend's exit watch does; ExitWatch forwards to it.
class ExitWatchBackend {
public:
  virtual ~ExitWatchBackend() = default;
  virtual Status wait() = 0;
  virtual Status kill() = 0;
};

// A second hold on a child's process, for another thread than the child's owner: it sees the
// exit when it happens and can end the process at once, while the ChildProcess stays with its
// owner, who still reaps it (Linux: a pidfd; Windows: a duplicate of the process handle). It never
// reaches another process, also after the child has been reaped. Used by one thread at a time;
// it may outlive its ChildProcess.
class ExitWatch {
public:
  explicit ExitWatch(std::unique_ptr<ExitWatchBackend> backend) : backend_(std::move(backend)) {}

  // Blocks without time-out until the process has exited (at once when it has already). Fails
  // only on a system error.
  Status wait() { return backend_->wait(); }
  // Ends the process at once (SIGKILL; Windows: TerminateProcess with exit code 1), without
  // waiting; a process that has ended already counts as ended.
  Status kill() { return backend_->kill(); }

private:
  std::unique_ptr<ExitWatchBackend> backend_;
};

// What a backend's child does; ChildProcess forwards to it. Destroyed, it ends a child still
// running (kill_and_wait) unless the child was detached or reaped.
class ChildProcessBackend {
public:
  virtual ~ChildProcessBackend() = default;
  virtual Result<std::unique_ptr<ExitWatchBackend>> watch() = 0;
  virtual uint32_t pid() const = 0;
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  virtual Result<ExitStatus> wait() = 0;
  virtual Result<ExitStatus> kill_and_wait() = 0;
  virtual Status terminate() = 0;
  virtual void detach() = 0;
};

// Made by Processes::spawn.
class ChildProcess {
public:
  // The child of `backend`, with the parent's ends of the pipes asked for.
  ChildProcess(std::unique_ptr<ChildProcessBackend> backend, std::optional<PipeWriteEnd> in,
               std::optional<PipeReadEnd> out, std::optional<PipeReadEnd> err);

  ChildProcess(ChildProcess&& other) noexcept = default;
  // Ends the child held here first, as the destructor does.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child still running (kill_and_wait) unless it was detached.
  ~ChildProcess();

  // The system's process id; 0 once moved from.
  uint32_t pid() const { return backend_ ? backend_->pid() : 0; }

  // The parent's ends of the pipes asked for; empty when the stream is not a pipe or the end
  // was taken already.
  std::optional<PipeWriteEnd> take_stdin() { return std::exchange(in_, std::nullopt); }
  std::optional<PipeReadEnd> take_stdout() { return std::exchange(out_, std::nullopt); }
  std::optional<PipeReadEnd> take_stderr() { return std::exchange(err_, std::nullopt); }

  // Whether the child has exited, without blocking: its status once it has, nothing while it
  // runs. Fails only on a system error.
  Result<std::optional<ExitStatus>> try_wait();

  // An exit watch on the child (ExitWatch). Fails on a system error, and for a child that has
  // been reaped, detached or moved from.
  Result<ExitWatch> watch_exit();

  // Waits without time-out for the child to exit by itself, and gives how it ended. The pipe ends
  // still held stay open, so what the child wrote can be read afterwards.
  Result<ExitStatus> wait();

  // Kills the child (SIGKILL; Windows: TerminateProcess with exit code 1) unless it has been
  // reaped already, then waits for it without time-out. A child that had already exited counts
  // as ended. Closes the pipe ends still held. Returns how it ended.
  Result<ExitStatus> kill_and_wait();

  // Asks the child to end (SIGTERM; Windows: CTRL_BREAK_EVENT to the process group it leads),
  // without waiting; it may clean up first or refuse. Nothing happens once it has been reaped.
  // Fails only on a system error.
  Status terminate();

  // Lets the child run on: it is neither waited for nor ended by this object. On Linux it stays
  // a zombie after it exits until this process ends.
  void detach();

private:
  void reset();

  std::unique_ptr<ChildProcessBackend> backend_;
  std::optional<PipeWriteEnd> in_;
  std::optional<PipeReadEnd> out_;
  std::optional<PipeReadEnd> err_;
};

// How kill_and_wait reports a child that it ended (SIGKILL; Windows: exit code 1).
ExitStatus killed_exit_status();

// Makes writes to a pipe whose reader has gone fail with EPIPE instead of ending this process.
// Children get the default disposition back.
void ignore_sigpipe();

}  // namespace mirvel::platform

#pragma once
// The Windows calls behind Processes, for the backend's own files: the facility forwards to them,
// and the user session starts its programs with the same start.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/handle_windows.h"
#include "platform/processes.h"

namespace mirvel::platform {

uint32_t current_process_id();

// The command line of `program` and `args` as the C runtime splits it back: each argument
// quoted where it needs it, so none can split, join or end another. Fails for a NUL in an
// argument or a quote in the program path, which no command line can carry.
Result<std::wstring> command_line_of(const std::filesystem::path& program, const std::vector<std::string>& args);

// "NAME=value" entries as a UTF-16 environment block; fails for an entry holding a NUL.
Result<std::wstring> environment_block_of(const std::vector<std::string>& entries);

// What one start of a program needs. The standard handles are inheritable ones the caller keeps
// open until the start returns; the child inherits them and nothing else.
struct StartPlan {
  std::filesystem::path program;
  std::wstring command_line;
  std::optional<std::wstring> environment;
  std::optional<std::filesystem::path> working_dir;
  HANDLE std_in = nullptr;
  HANDLE std_out = nullptr;
  HANDLE std_err = nullptr;
  DWORD flags = 0;
  // Started as this token's user (CreateProcessAsUserW) on their desktop when given.
  HANDLE token = nullptr;
};

struct StartedProcess {
  OwnedHandle process;
  OwnedHandle thread;
  uint32_t pid = 0;
};

Result<StartedProcess> start_process(const StartPlan& plan);

// Starts `plan` out of this process's job where the job allows it, in it otherwise.
Result<StartedProcess> start_outside_job(StartPlan plan);

// The null device, inheritable, for reading or writing.
Result<OwnedHandle> open_null_device(bool for_reading);
// `path` opened for appending, created when missing, inheritable.
Result<OwnedHandle> open_append_file(const std::filesystem::path& path);
// An inheritable copy of one of this process's standard handles; empty when it has none.
OwnedHandle inheritable_std_handle(DWORD which);

// A pipe of which this process keeps one end (overlapped, not inheritable) and a child gets
// the other (synchronous, inheritable), or this process keeps both (make_pipe).
struct PipeHandles {
  OwnedHandle read;
  OwnedHandle write;
};
enum class ChildEnd { none, read, write };
Result<PipeHandles> make_pipe_handles(ChildEnd child_end);
PipeReadEnd pipe_read_end(OwnedHandle h);
PipeWriteEnd pipe_write_end(OwnedHandle h);

Result<ChildProcess> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const SpawnOptions& options);
Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const DetachedOptions& options);
std::intptr_t shell_execute(const ShellExecuteRequest& request);
// The shell's number for a failed ShellExecuteExW: its last error, or the hInstApp it left. The
// person declining the elevation prompt (ERROR_CANCELLED) answers as a refusal,
// kShellAccessDenied, as the older ShellExecuteW answers it.
std::intptr_t shell_code_of(DWORD error, std::intptr_t inst_app);
Result<std::vector<ProcessInfo>> process_snapshot(SnapshotDetail detail);
Result<OpenedProcess> open_process(uint32_t pid);
Result<ProcessUsage> process_usage(uint32_t pid);
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
std::vector<TopLevelWindow> top_level_windows();

}  // namespace mirvel::platform

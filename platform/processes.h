#pragma once
// Processes as the programs use them, reached through Env::processes(): children of this
// process, programs that outlive it, the shell's start of a program, and a look at the other
// processes of the machine and their windows. The handles it makes and their rules are in their
// own headers (process.h, pipe_ends.h, process_snapshot.h).
//
// Thread-safe; each handle it gives has one owner and is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/detached_process.h"
#include "platform/pipe_ends.h"
#include "platform/process.h"
#include "platform/process_snapshot.h"
#include "platform/shell_execute.h"
#include "platform/window_list.h"

namespace mirvel::platform {

class Processes {
public:
  virtual ~Processes() = default;

  // Starts `program` (a path; no search in PATH) with `args` after the program path. argv[0] is
  // the program path. A failed start (a missing file, no right to execute, not a program) is
  // reported at once as the system's error; no child is left behind.
  virtual Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const SpawnOptions& options) = 0;

  // A new pipe whose ends no child inherits.
  virtual Result<Pipe> make_pipe() = 0;

  // Starts `program` to run on without this process: in a session of its own and nobody's child
  // here, so it leaves no zombie and a stop of the starter cannot take it along. argv[0] is the
  // program path, followed by `args`. Gives the new process's id, or the system error of the
  // start (the exec's own when the exec failed) at once.
  virtual Result<uint32_t> spawn_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const DetachedOptions& options) = 0;

  // Starts the program as the Windows shell does, answered with the shell's numbers (above 32:
  // started). The program gets its arguments directly, never through a command interpreter, in a
  // session of its own, and is not waited for. A hidden window means standard input and output
  // on the null device. "runas" goes through the elevator when there is one and waits for it,
  // since only its exit status tells a declined or failed authorisation (kShellAccessDenied);
  // without an elevator the program is started directly.
  virtual std::intptr_t shell_execute(const ShellExecuteRequest& request) = 0;

  // This process's id.
  virtual uint32_t current_process_id() = 0;
  // Whether this process runs as the machine's own account (Windows: LocalSystem; Linux: root);
  // false when the system cannot tell.
  virtual bool runs_as_system_account() = 0;

  // The running processes in ascending id order, zombies left out. Processes that end during the
  // walk are skipped. With SnapshotDetail::names, `exe` and `argv0` stay empty. Fails only when
  // the process list cannot be read at all. Nothing is cached.
  virtual Result<std::vector<ProcessInfo>> snapshot(SnapshotDetail detail) = 0;

  // Holds the process of `pid`; fails when no such process runs or it cannot be opened.
  virtual Result<OpenedProcess> open(uint32_t pid) = 0;

  // What the process holds of the machine; fails when no such process runs or its figures
  // cannot be read.
  virtual Result<ProcessUsage> usage(uint32_t pid) = 0;

  // The canonical form of an existing path, as the image paths of opened processes are given:
  // absolute, links and "."/".." resolved. Fails with the system's error.
  virtual Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) = 0;

  // The windows of the person's desktop from the top of the stacking order down, or in the
  // order the window manager mapped them when it gives no stacking order. Empty without a
  // display, a connection or a window manager's list.
  virtual std::vector<TopLevelWindow> top_level_windows() = 0;
};

}  // namespace mirvel::platform

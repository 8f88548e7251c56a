#pragma once
// The shell's command handler: each call of a program command from the page becomes an
// Invocation for dispatch_command, on the shell's command thread. A task's answer goes straight
// to the call's reply, which the shell carries to its main loop: the shell's post is the one
// door to the UI thread. hide_window is done on the main loop and answered from there; the exit
// request is the shell's own.
//
// desktop_main owns the bridge, and closes it once the shell's main loop has ended: first the
// calls (none is taken any more, the one running is waited for), then the task pool (its tasks
// are asked to stop and are joined).

#include <chrono>
#include <memory>
#include <string>

#include "desktop/task_pool.h"
#include "desktop/update_download.h"
#include "platform/env.h"
#include "shell/shell.h"

namespace mirvel::desktop {

class CommandBridge {
public:
  // `env` outlives the bridge. The pool's limits are the program's unless a test sets them.
  CommandBridge(platform::Env& env, std::string download_root_pem, TaskPool::Limits limits = {});
  // Closes the bridge when close() was not called or did not end.
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // The handler for the shell's configuration. It may be called after the bridge has gone (the
  // shell does not join its command thread): a command that comes once the bridge is closing
  // is answered "command {name}: the program is ending", and a name that is no command is left
  // to the shell, as ever.
  shell::CommandHandler handler();

  // Takes no more calls, waits up to `bound` for the call that runs, then stops and joins the
  // pool's tasks; their late answers go to the shell, which drops them. False when the call did
  // not end within the bound: the pool is then left running, and the bridge must not be
  // destroyed under that call (the caller lets the process end without it).
  bool close(std::chrono::milliseconds bound = std::chrono::seconds(5));

private:
  struct Gate;
  bool dispatch(shell::CommandCall&& call, shell::App& app);

  platform::Env& env_;
  const std::string download_root_pem_;
  // Kept from the download that saved it to the launch that starts it.
  SavedInstaller installer_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<TaskPool> tasks_;
};

}  // namespace mirvel::desktop

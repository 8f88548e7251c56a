#include "platform/processes_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/exec_strings_linux.h"

namespace mirvel::platform {

namespace {

std::intptr_t from_errno(int err) {
  switch (err) {
    case ENOENT: return kShellFileNotFound;
    case ENOTDIR: return kShellPathNotFound;
    case EACCES:
    case EPERM: return kShellAccessDenied;
    case ENOMEM: return kShellOutOfMemory;
    case ENOEXEC: return kShellBadFormat;
    default: return kShellOtherError;
  }
}

// posix_spawn reports an exec failure itself, so no pipe is needed to learn of it.
int spawn(const std::vector<std::string>& args, bool hidden, pid_t* pid) {
  ExecStrings argv(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (hidden) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec: give the program the defaults back.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  int err = ::posix_spawn(pid, args[0].c_str(), &actions, &attr, argv.get(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::intptr_t shell_execute(const ShellExecuteRequest& request,
                            const std::filesystem::path& elevator) {
  const bool hidden = request.show == ShowWindow::Hidden;
  std::vector<std::string> args;
  const bool elevate = request.verb == "runas" && ::access(elevator.c_str(), X_OK) == 0;
  if (elevate) args.push_back(elevator.string());
  args.push_back(request.file.string());
  if (!request.parameters.empty()) args.push_back(request.parameters);

  if (elevate) {
    pid_t pid = 0;
    if (int err = spawn(args, hidden, &pid); err != 0) return from_errno(err);
    int status = wait_for(pid);
    if (status < 0) return kShellOtherError;
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
      return kShellAccessDenied;
    }
    return kShellStarted;
  }
  // Not waited for: started as nobody's child, so no zombie stays behind and no thread has to
  // reap it. SIGCHLD keeps its default, which other waits in the program rely on.
  DetachedOptions options;
  if (hidden) {
    options.null_stdin = true;
    options.output = DetachedOptions::Output::null_device;
  }
  int err = 0;
  auto started = spawn_detached(args.front(), std::vector<std::string>(args.begin() + 1, args.end()), options, &err);
  if (!started) return from_errno(err);
  return kShellStarted;
}

}  // namespace mirvel::platform

#include "platform/processes_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "platform/exec_strings_linux.h"
#include "platform/fd_linux.h"
#include "platform/os_error.h"

extern char** environ;

namespace mirvel::platform {

namespace {

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

// posix_spawn's file actions, freed when done.
class FileActions {
public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// A pidfd: it names its process alone, also once that has been reaped and its id given to
// another, so neither the wait nor the kill can reach anybody else.
class LinuxExitWatch : public ExitWatchBackend {
public:
  explicit LinuxExitWatch(OwnedFd fd) : fd_(std::move(fd)) {}
  Status wait() override {
    pollfd p{fd_.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_os_error();
    return ok_status();
  }
  Status kill() override {
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return last_os_error();
    }
    return ok_status();
  }

private:
  OwnedFd fd_;
};

// A child of this process, held by its id until it is reaped. It never signals the id after
// reaping, so it cannot hit a reused one.
class LinuxChild : public ChildProcessBackend {
public:
  explicit LinuxChild(pid_t pid) : pid_(pid) {}
  ~LinuxChild() override {
    if (!reaped_) (void)kill_and_wait();
  }
  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }
  Result<std::unique_ptr<ExitWatchBackend>> watch() override {
    // Once reaped, the id may be another process's already.
    if (reaped_) return os_error(ESRCH);
    OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!fd.is_open()) return last_os_error();  // close-on-exec already, as every pidfd
    return std::unique_ptr<ExitWatchBackend>(std::make_unique<LinuxExitWatch>(std::move(fd)));
  }
  Result<std::optional<ExitStatus>> try_wait() override;
  Result<ExitStatus> wait() override;
  Result<ExitStatus> kill_and_wait() override;
  Status terminate() override {
    if (reaped_) return ok_status();
    // Not reaped, so the id is still this child's, even when it has exited.
    if (::kill(pid_, SIGTERM) != 0) return last_os_error();
    return ok_status();
  }
  void detach() override { reaped_ = true; }

private:
  pid_t pid_;
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace

Result<ChildProcess> spawn_child(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return os_error(ENOMEM);

  // The child gets the default signal dispositions and an empty mask, whatever this process
  // ignores or blocks (an ignored SIGPIPE would otherwise survive exec).
  sigset_t def, empty;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&empty);
  int rc = ::posix_spawnattr_setsigdefault(attr.get(), &def);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return os_error(rc);

  // Our ends stay here (close-on-exec); the child's ends are closed here once it has them.
  std::optional<PipeWriteEnd> in_parent;
  std::optional<PipeReadEnd> out_parent, err_parent;
  OwnedFd in_child, out_child, err_child;

  auto plan = [&](Stdio mode, int target, bool is_input, OwnedFd& child_end) -> Status {
    switch (mode) {
      case Stdio::inherit:
        return ok_status();
      case Stdio::append_file: {
        if (is_input) return os_error(EINVAL);
        int r = ::posix_spawn_file_actions_addopen(fa.get(), target, options.output_file.c_str(),
                                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (r != 0) return os_error(r);
        return ok_status();
      }
      case Stdio::null_device: {
        int r = ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null",
                                                   is_input ? O_RDONLY : O_WRONLY, 0);
        if (r != 0) return os_error(r);
        return ok_status();
      }
      case Stdio::pipe: {
        auto p = make_pipe_fds();
        if (!p) return std::move(p).error();
        if (is_input) {
          child_end = std::move(p->read);
          in_parent.emplace(pipe_write_end(std::move(p->write)));
        } else {
          child_end = std::move(p->write);
          (target == 1 ? out_parent : err_parent).emplace(pipe_read_end(std::move(p->read)));
        }
        // dup2 onto the standard number clears close-on-exec there only.
        int r = ::posix_spawn_file_actions_adddup2(fa.get(), child_end.get(), target);
        if (r != 0) return os_error(r);
        return ok_status();
      }
    }
    return ok_status();
  };
  if (auto s = plan(options.in, 0, true, in_child); !s) return std::move(s).error();
  if (auto s = plan(options.out, 1, false, out_child); !s) return std::move(s).error();
  if (auto s = plan(options.err, 2, false, err_child); !s) return std::move(s).error();

  ExecStrings argv(ExecStrings::argv_of(program, args));
  std::optional<ExecStrings> envp;
  if (options.environment) envp.emplace(*options.environment);

  pid_t pid = -1;
  // glibc's posix_spawn reports the exec failure itself, so no child exits with 127 unseen.
  rc = ::posix_spawn(&pid, argv.front(), fa.get(), attr.get(), argv.get(), envp ? envp->get() : environ);
  if (rc != 0) return os_error(rc);

  return ChildProcess(std::make_unique<LinuxChild>(pid), std::move(in_parent), std::move(out_parent),
                      std::move(err_parent));
}

Result<std::optional<ExitStatus>> LinuxChild::try_wait() {
  if (reaped_) return std::optional<ExitStatus>(status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int code = errno;
    // Reaped elsewhere: the id may already name another process, so it is never used again.
    if (code == ECHILD) reaped_ = true;
    return os_error(code);
  }
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  status_ = decode_wait_status(status);
  return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> LinuxChild::wait() {
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int code = errno;
    // Nothing left to wait for: never touch this id again.
    if (code == ECHILD) reaped_ = true;
    return os_error(code);
  }
  reaped_ = true;
  status_ = decode_wait_status(status);
  return status_;
}

Result<ExitStatus> LinuxChild::kill_and_wait() {
  if (reaped_) return status_;
  // Until it is reaped the id stays ours, even after the child has exited.
  Error kill_error;
  bool kill_failed = ::kill(pid_, SIGKILL) != 0;
  if (kill_failed) kill_error = last_os_error();
  Result<ExitStatus> ended = wait();
  if (!ended && kill_failed) return kill_error;
  return ended;
}

ExitStatus killed_exit_status() { return {true, SIGKILL}; }

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace mirvel::platform

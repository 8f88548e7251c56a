/*
 * Starts children with posix_spawn and follows each until it is reaped. spawn first gathers the
 * signal settings and stream redirections, then launches the program and hands the parent's pipe
 * ends to the ChildProcess. The reaped_ flag governs later calls: while it is false the id may be
 * waited for and killed; once it is true, try_wait and kill_and_wait give the stored status
 * without using the id. Destruction and move assignment go through reset, which ends a child still
 * owned.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include "platform/exec_strings.h"
#include "platform/os_error.h"

extern char** environ;

namespace mirvel::platform {

static_assert(std::is_same_v<pid_t, int32_t>, "ChildProcess keeps the id as int32_t");

namespace {

// Expects the status of a child that has ended; the waitpid calls here do not ask for stopped
// children. An exit with 3 gives {false, 3}, an end by SIGKILL {true, 9}.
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

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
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
  // The two settings above take effect only when these flags are set.
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return os_error(rc);

  // Our ends stay here (close-on-exec); the child's ends are closed here once it has them.
  std::optional<PipeWriteEnd> in_parent;
  std::optional<PipeReadEnd> out_parent, err_parent;
  // These must stay open until posix_spawn returns, because the queued dup2 actions name their
  // numbers. A child's write end left open here would keep our reader from ever seeing the end of
  // the output.
  OwnedFd in_child, out_child, err_child;

  // Queues the redirection of one stream; the child carries it out during posix_spawn. For a pipe
  // it also stores the child's end in `child_end` and ours in the matching parent variable.
  auto plan = [&](Stdio mode, int target, bool is_input, OwnedFd& child_end) -> Status {
    switch (mode) {
      case Stdio::inherit:
        return ok_status();
      case Stdio::null_device: {
        int r = ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null",
                                                   is_input ? O_RDONLY : O_WRONLY, 0);
        if (r != 0) return os_error(r);
        return ok_status();
      }
      case Stdio::pipe: {
        // make_pipe numbers both ends 3 or above, so redirecting one of the streams 0 to 2 cannot
        // overwrite an end that a later action needs.
        auto p = make_pipe();
        if (!p) return std::move(p).error();
        if (is_input) {
          child_end = OwnedFd(p->read.release());
          in_parent.emplace(std::move(p->write));
        } else {
          child_end = OwnedFd(p->write.release());
          (target == 1 ? out_parent : err_parent).emplace(std::move(p->read));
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

  pid_t pid = -1;
  // glibc's posix_spawn reports the exec failure itself, so no child exits with 127 unseen.
  rc = ::posix_spawn(&pid, argv.front(), fa.get(), attr.get(), argv.get(), environ);
  if (rc != 0) return os_error(rc);

  ChildProcess child;
  child.pid_ = pid;
  // From here the object's destructor would kill the child; until now it had no child to end.
  child.reaped_ = false;
  child.in_ = std::move(in_parent);
  child.out_ = std::move(out_parent);
  child.err_ = std::move(err_parent);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    // A moved-from optional still holds a value, here an end without a descriptor. The resets make
    // the take methods of `other` return nothing.
    other.in_.reset();
    other.out_.reset();
    other.err_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  // pid_ is -1 only while reaped_ is true. This check matters, because kill with -1 would signal
  // every process this one has the right to signal.
  if (!reaped_) (void)kill_and_wait();
  in_.reset();
  out_.reset();
  err_.reset();
  pid_ = -1;
  reaped_ = true;
}

std::optional<PipeWriteEnd> ChildProcess::take_stdin() { return std::exchange(in_, std::nullopt); }
std::optional<PipeReadEnd> ChildProcess::take_stdout() { return std::exchange(out_, std::nullopt); }
std::optional<PipeReadEnd> ChildProcess::take_stderr() { return std::exchange(err_, std::nullopt); }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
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
  // waitpid gives 0 under WNOHANG while the child still runs: a success holding no status, unlike
  // an error.
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  status_ = decode_wait_status(status);
  return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> ChildProcess::kill_and_wait() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (reaped_) return status_;
  // Until it is reaped the id stays ours, even after the child has exited.
  Error kill_error;
  // Signalling a child that has exited but is not reaped succeeds and changes nothing, so waitpid
  // below still gives its own exit code.
  bool kill_failed = ::kill(pid_, SIGKILL) != 0;
  if (kill_failed) kill_error = last_os_error();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int code = errno;
    // Nothing left to wait for: never touch this id again.
    if (code == ECHILD) reaped_ = true;
    // When both calls failed, the kill's error is the one reported; if the wait succeeds, a failed
    // kill is ignored.
    return kill_failed ? kill_error : os_error(code);
  }
  reaped_ = true;
  status_ = decode_wait_status(status);
  return status_;
}

// Setting reaped_ is what keeps reset from killing the child; pid() still gives its id. Pipe ends
// not taken before are closed, so a child reading from such a stdin meets the end of its input.
void ChildProcess::detach() {
  reaped_ = true;
  in_.reset();
  out_.reset();
  err_.reset();
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace mirvel::platform

/*
 * Starts a program that is no child of the caller by forking twice: the middle process opens a new
 * session, forks the program's process, reports its id and exits, and the starter reaps it.
 * Failures come back through a close-on-exec pipe, so the starter waits until the exec has
 * succeeded or a step has failed.
 */
#include "platform/processes_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exec_strings_linux.h"
#include "platform/os_error.h"

extern char** environ;

namespace mirvel::platform {

namespace {

// Child side of a failed step: report errno to the starter and end.
[[noreturn]] void child_fail(int report_fd) {
  int32_t err = errno;
  // No process id is -1, so it marks the errno that follows.
  int32_t words[2] = {-1, err};
  (void)!::write(report_fd, words, sizeof words);
  ::_exit(127);
}

}  // namespace

Result<uint32_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const DetachedOptions& options, int* failed_errno) {
  auto fail = [failed_errno](int e) {
    if (failed_errno) *failed_errno = e;
    return os_error(e);
  };
  // Everything the child needs is prepared before the fork.
  ExecStrings argv(ExecStrings::argv_of(program, args));
  ExecStrings envp(options.environment.value_or(std::vector<std::string>{}));
  char* const* env = options.environment ? envp.get() : environ;
  // In the forked child of a threaded process only async-signal-safe calls are allowed, and
  // allocating memory is not one, so strings and groups are built here.
  std::string out_file = options.output_file.string();
  std::string cwd = options.working_dir ? options.working_dir->string() : std::string();
  std::vector<gid_t> groups;
  if (options.run_as) groups.assign(options.run_as->groups.begin(), options.run_as->groups.end());
  bool switch_ids = options.run_as.has_value();
  uid_t uid = switch_ids ? options.run_as->uid : 0;
  gid_t gid = switch_ids ? options.run_as->gid : 0;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(e);
  }
  if (mid == 0) {
    ::close(report[0]);
    if (::setsid() < 0) child_fail(report[1]);
    // The program's process is not the session leader, so it cannot gain a controlling terminal by
    // opening one.
    pid_t child = ::fork();
    if (child < 0) child_fail(report[1]);
    if (child > 0) {
      int32_t words[1] = {static_cast<int32_t>(child)};
      (void)!::write(report[1], words, sizeof words);
      ::_exit(0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets handlers but keeps ignored signals ignored and blocked ones blocked, so both are
    // cleared here. The calls for SIGKILL and SIGSTOP fail, which is why the result is not
    // checked.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (switch_ids) {
      // The user id goes last: once it is no longer root, the process may not change its groups.
      if (::setgroups(groups.size(), groups.data()) != 0) child_fail(report[1]);
      if (::setgid(gid) != 0) child_fail(report[1]);
      if (::setuid(uid) != 0) child_fail(report[1]);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report[1]);
    if (options.null_stdin) {
      int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0) child_fail(report[1]);
    }
    if (options.output != DetachedOptions::Output::inherit) {
      int out = options.output == DetachedOptions::Output::null_device
                    ? ::open("/dev/null", O_WRONLY)
                    : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) child_fail(report[1]);
    }
    // Only the report pipe stays above 2, and it closes on exec.
    unsigned keep = static_cast<unsigned>(report[1]);
    // With the pipe at 7, this closes 3 to 6 and the next call closes 8 and up.
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(argv.front(), argv.get(), env);
    child_fail(report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t words[3] = {0, 0, 0};
  size_t got = 0;
  // Ends at 12 bytes or at end of file, which comes once the processes holding the write end have
  // exited or reached their exec.
  while (got < sizeof words) {
    ssize_t r = ::read(report[0], reinterpret_cast<char*>(words) + got, sizeof words - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(report[0]);
  // The middle process reports the child's id; a failure on either side adds {-1, errno}.
  if (got >= sizeof(int32_t) && words[0] == -1) return fail(words[1]);
  // The child's failure can arrive before or after its id: {-1, errno, id} is caught above, {id,
  // -1, errno} here. Success leaves just the 4 bytes of the id.
  if (got == sizeof words) return fail(words[2]);
  if (got < sizeof(int32_t)) return fail(ECHILD);
  return static_cast<uint32_t>(words[0]);
}

}  // namespace mirvel::platform

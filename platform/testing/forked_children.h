#pragma once
// Many processes at once for the tests of files that several programs share: `count` forked
// children each run `body(index)` and exit with its answer (0 for success) without running the
// parent's clean-up. Waits for all of them and gives their exit statuses in index order (-1 for
// one that did not exit normally).

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace mirvel::platform {

inline std::vector<int> run_in_children(int count, const std::function<int(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(i));
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int raw = 0;
    bool exited = pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw);
    statuses.push_back(exited ? WEXITSTATUS(raw) : -1);
  }
  return statuses;
}

}  // namespace mirvel::platform

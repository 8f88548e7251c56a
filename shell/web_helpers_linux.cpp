#include "shell/web_helpers.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mirvel::shell {
namespace {

namespace fs = std::filesystem;

// The helpers are started under these names (the kernel keeps 15 bytes of a name); "bwrap"
// when the engine sandboxes them.
bool is_web_helper(const std::string& comm) { return comm.rfind("WebKit", 0) == 0 || comm == "bwrap"; }

bool running_helper(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (comm) state ...": the name may hold spaces or parentheses, so take the last ')'.
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X' && is_web_helper(line.substr(open + 1, close - open - 1));
}

}  // namespace

bool web_helpers_running() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) {
      if (running_helper(pid)) return true;
    }
  }
  return false;
}

}  // namespace mirvel::shell

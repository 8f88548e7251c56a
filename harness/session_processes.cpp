/*
 * Starts the session's programs as child processes and prepares what they are started with.
 * spawn() turns the first word of the command into a file through program_file() and hands it to
 * the one platform environment that env() keeps for the whole process. base_env() gives callers
 * the variables to build a child's environment from, and first_line() reads what a child announces
 * on its pipe.
 */
#include "harness/session_processes.h"

#include <cstdlib>
#include <sstream>

namespace mirvel::testing {
namespace fs = std::filesystem;

std::string program_path(const std::string& name) { return std::string(MIRVEL_TEST_BIN_DIR) + "/" + name; }

std::string program_file(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / name, ec)) return (fs::path(dir) / name).string();
  }
  // A name found in no PATH folder comes back unchanged.
  return name;
}

// A program ended by signal 15 gives 143; one that exited with 3 gives 3.
int shell_status(const platform::ExitStatus& st) { return st.signalled ? 128 + st.code : st.code; }

namespace session {

platform::Env& env() {
  static const auto env = platform::make_system_env(platform::ProcessEnvironment());
  return *env;
}

// `argv` must hold at least the program's name: front() and begin() + 1 are undefined on an empty
// vector.
std::optional<platform::ChildProcess> spawn(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& environment, platform::Stdio out,
                                            platform::Stdio err, const fs::path& output_file) {
  platform::SpawnOptions o{platform::Stdio::null_device, out, err, environment, true, output_file};
  auto child =
      env().processes().spawn(program_file(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  if (!child) return std::nullopt;
  return std::move(*child);
}

std::string first_line(platform::PipeReadEnd& in) {
  std::string line;
  char c;
  // Reading byte by byte leaves everything after the LF in the pipe. An error or the end of the
  // stream also stops the loop, so the result may be a partial line or empty.
  for (auto n = in.read({&c, 1}); n && *n == 1 && c != '\n'; n = in.read({&c, 1})) line += c;
  return line;
}

std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (const char* key : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LANG"}) {
    if (const char* v = std::getenv(key)) env.push_back(std::string(key) + "=" + v);
  }
  return env;
}

}  // namespace session
}  // namespace mirvel::testing

#pragma once
// A program that sleeps for the seconds asked, for tests that need a process of the machine to
// look at or end: sleep here; on Windows, which has no such tool, the tests' own child program.
// For tests only: the child program's folder is the tests' build folder.

#include <filesystem>
#include <string>
#include <vector>

namespace mirvel::platform::testing {

inline std::filesystem::path sleeper_program() {
#ifdef _WIN32
  return std::filesystem::path(MIRVEL_TEST_BIN_DIR) / "test-child.exe";
#else
  return "/bin/sleep";
#endif
}

inline std::vector<std::string> sleeper_args(int seconds) {
#ifdef _WIN32
  return {"sleep", std::to_string(seconds)};
#else
  return {std::to_string(seconds)};
#endif
}

}  // namespace mirvel::platform::testing

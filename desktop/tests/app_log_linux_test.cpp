// The application log's Linux forms: file modes, and processes forked to log at once.
#include "desktop/app_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <vector>

#include "desktop/tests/app_log_fixture.h"
#include "platform/testing/forked_children.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;

TEST_F(AppLogTest, FolderAndLogAreTheirOwnersOnly) {
  append_log_line(env_, "first");
  EXPECT_EQ(file_mode(log().parent_path()), 0700u);
  EXPECT_EQ(file_mode(log()), 0600u);
  // What an older version left open to others is narrowed by the next line.
  ::chmod(log().parent_path().c_str(), 0755);
  ::chmod(log().c_str(), 0644);
  append_log_line(env_, "second");
  EXPECT_EQ(file_mode(log().parent_path()), 0700u);
  EXPECT_EQ(file_mode(log()), 0600u);
}

// Processes logging at once to a log just above the limit: it is rotated exactly once (the old
// generation survives whole), and every line of every process is in the new app.log, whole.
TEST_F(AppLogTest, ProcessesLoggingAtOnceRotateOnceAndLoseNoLine) {
  const std::string big = std::string(APP_LOG_ROTATE_BYTES, 'a') + "\n";
  spit(log(), big);
  constexpr int kProcesses = 32, kLines = 25;
  auto statuses = platform::run_in_children(kProcesses, [this](int p) {
    for (int i = 0; i < kLines; ++i) {
      append_log_line(env_, "p" + std::to_string(p) + " line " + std::to_string(i) + " " + std::string(40, 'x'));
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
  EXPECT_EQ(slurp(log().parent_path() / "app.log.old"), big) << "rotated more than once";
  std::istringstream lines(slurp(log()));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("2024-03-05 07:08:09 p") && line.ends_with(std::string(40, 'x')))
        << line;
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kLines));
}

}  // namespace
}  // namespace mirvel::desktop

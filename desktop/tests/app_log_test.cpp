#include "desktop/app_log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

#include "platform/testing/forked_children.h"
#include "desktop/tests/desktop_test_root.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;

class AppLogTest : public ::testing::Test {
protected:
  void SetUp() override { env_.fake_clock().set_system_now(when_); }
  fs::path log() const { return root_.config() / "Mirvel/app.log"; }
  // 2024-03-05 07:08:09 UTC
  const std::chrono::system_clock::time_point when_ = std::chrono::system_clock::from_time_t(1709622489);
  ScratchRoot root_;
  platform::testing::TestEnv env_{root_.environment()};
};

TEST_F(AppLogTest, LinesCarryALocalStampAndTheTextUnchanged) {
  ASSERT_FALSE(fs::exists(log().parent_path()));
  append_log_line(env_, "прокси Windows: пробую включить на 10809");
  append_log_line(env_, "");
  append_log_line(env_, "first\nsecond");
  env_.fake_clock().advance(std::chrono::hours(17));
  append_log_line(env_, "late");
  EXPECT_EQ(slurp(log()),
            "2024-03-05 07:08:09 прокси Windows: пробую включить на 10809\n"
            "2024-03-05 07:08:09 \n"
            "2024-03-05 07:08:09 first\nsecond\n"
            "2024-03-06 00:08:09 late\n");

  env_.fake_clock().set_system_now(when_);
  env_.fake_clock().set_utc_offset(std::chrono::hours(3));  // three hours east
  fs::remove(log());
  append_log_line(env_, "x");
  EXPECT_EQ(slurp(log()), "2024-03-05 10:08:09 x\n");
}

TEST_F(AppLogTest, RotatesOnlyAboveTheLimit) {
  const std::string line = "2024-03-05 07:08:09 next\n";
  spit(log().parent_path() / "app.log.old", "older generation");

  spit(log(), std::string(APP_LOG_ROTATE_BYTES, 'a'));
  append_log_line(env_, "next");
  EXPECT_EQ(fs::file_size(log()), APP_LOG_ROTATE_BYTES + line.size()) << "at the limit: appended";
  EXPECT_EQ(slurp(log().parent_path() / "app.log.old"), "older generation");

  append_log_line(env_, "next");  // now above: the big file becomes app.log.old
  EXPECT_EQ(slurp(log()), line);
  EXPECT_EQ(fs::file_size(log().parent_path() / "app.log.old"), APP_LOG_ROTATE_BYTES + line.size());
}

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

TEST_F(AppLogTest, WithoutADataFolderNothingIsWritten) {
  platform::ProcessEnvironment variables = root_.environment();
  variables.unset("XDG_CONFIG_HOME").set("HOME", "");
  platform::testing::TestEnv homeless(variables);
  append_log_line(homeless, "lost");
  EXPECT_FALSE(fs::exists(log()));

  // A folder that cannot be made loses the line too, quietly.
  variables.set("XDG_CONFIG_HOME", (root_.dir() / "file").string());
  platform::testing::TestEnv blocked(variables);
  spit(root_.dir() / "file", "");
  append_log_line(blocked, "lost");
  EXPECT_EQ(slurp(root_.dir() / "file"), "");
}

}  // namespace
}  // namespace mirvel::desktop

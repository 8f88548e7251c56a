#include "desktop/app_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "desktop/tests/app_log_fixture.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;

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

TEST_F(AppLogTest, WithoutADataFolderNothingIsWritten) {
  platform::ProcessEnvironment variables = root_.environment();
  variables.unset("XDG_CONFIG_HOME").set("HOME", "").unset("APPDATA");
  platform::testing::TestEnv homeless(variables);
  append_log_line(homeless, "lost");
  EXPECT_FALSE(fs::exists(log()));

  // A folder that cannot be made loses the line too, quietly.
  variables.set("XDG_CONFIG_HOME", (root_.dir() / "file").string()).set("APPDATA", (root_.dir() / "file").string());
  platform::testing::TestEnv blocked(variables);
  spit(root_.dir() / "file", "");
  append_log_line(blocked, "lost");
  EXPECT_EQ(slurp(root_.dir() / "file"), "");
}

}  // namespace
}  // namespace mirvel::desktop

/*
 * Checks the free path functions, which follow the variables of the process at the time of each
 * call: the tests change a variable between two calls and expect the second answer to differ. The
 * variables are shared by the whole process, so what a test sets must not outlive it.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "scratch_root.h"

namespace mirvel::platform {
namespace {

TEST(PathsTest, MachinePathsFollowMirvelRoot) {
  ::setenv("MIRVEL_ROOT", "/tmp/root", 1);
  EXPECT_EQ(machine_data_dir(), "/tmp/root/var/lib/mirvel");
  EXPECT_EQ(run_dir(), "/tmp/root/run/mirvel");
  ::unsetenv("MIRVEL_ROOT");
  EXPECT_EQ(machine_data_dir(), "/var/lib/mirvel");
}

TEST(PathsTest, UserFolderFollowsXdgThenHomeAndFailsWithoutBoth) {
  ScratchRoot restores_the_variables;
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(*user_data_dir(), "/x/cfg/Mirvel");
  EXPECT_EQ(*user_side_dir("mirvel-registry"), "/x/cfg/mirvel-registry");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/p", 1);
  EXPECT_EQ(*user_data_dir(), "/home/p/.config/Mirvel");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base folder to fall back on, and both functions report
  // the same error.
  for (const auto& r : {user_data_dir(), user_side_dir("mirvel-registry")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().joined(), "нет переменной APPDATA");
  }
}

TEST(PathsTest, InstallFolderIsTheExecutablesFolder) {
  auto dir = install_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(std::filesystem::exists(*dir / "mirvel_platform_tests"));
  EXPECT_EQ(exe_file_name("xray"), "xray");
}

}  // namespace
}  // namespace mirvel::platform

/*
 * Checks how the Linux folders are derived from a ProcessEnvironment, and how that environment
 * behaves as a container. The table test turns each row into an environment, builds a system env
 * from it and compares the folders its paths() gives, so those cases never touch the variables of
 * the test process. The snapshot test does change the real process, under a variable name of its
 * own. The rest covers lookup by prefix, the difference between empty and missing, and the folder
 * of the running program.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/env.h"
#include "platform/process_environment.h"

namespace mirvel::platform {
namespace {

// A null pointer leaves the variable unset, while "" sets it to an empty value; the table needs
// both, since an empty root must act like no root.
struct Variables {
  const char* root = nullptr;
  const char* xdg = nullptr;
  const char* home = nullptr;
  const char* tmpdir = nullptr;
};

ProcessEnvironment environment_of(const Variables& v) {
  ProcessEnvironment env;
  if (v.root) env.set("MIRVEL_ROOT", v.root);
  if (v.xdg) env.set("XDG_CONFIG_HOME", v.xdg);
  if (v.home) env.set("HOME", v.home);
  if (v.tmpdir) env.set("TMPDIR", v.tmpdir);
  return env;
}

TEST(PathsTest, FoldersFollowTheVariablesReadAtTheEntry) {
  struct Case {
    const char* what;
    Variables vars;
    const char* data;
    const char* pipe;
    const char* machine_id;
    const char* temp;
    std::optional<const char*> user;  // none: "нет переменной APPDATA"
    std::optional<const char*> side;
  };
  // In the relocated row /tmp/root goes in front of the machine paths, so /etc/machine-id becomes
  // /tmp/root/etc/machine-id, while the temp folder /t and the user's folder under /home/p stay
  // where their own variables put them.
  const Case cases[] = {
      {"nothing set", {}, "/var/lib/mirvel", "/run/mirvel/MirvelService", "/etc/machine-id", "/tmp",
       std::nullopt, std::nullopt},
      {"relocated root", {"/tmp/root", nullptr, "/home/p", "/t"}, "/tmp/root/var/lib/mirvel",
       "/tmp/root/run/mirvel/MirvelService", "/tmp/root/etc/machine-id", "/t", "/home/p/.config/Mirvel",
       "/home/p/.config/mirvel-registry"},
      {"empty root is no root", {"", nullptr, nullptr, ""}, "/var/lib/mirvel", "/run/mirvel/MirvelService",
       "/etc/machine-id", "/tmp", std::nullopt, std::nullopt},
      {"absolute XDG wins over HOME", {nullptr, "/x/cfg", "/home/p"}, "/var/lib/mirvel",
       "/run/mirvel/MirvelService", "/etc/machine-id", "/tmp", "/x/cfg/Mirvel", "/x/cfg/mirvel-registry"},
      {"relative XDG is ignored", {nullptr, "relative", "/home/p"}, "/var/lib/mirvel",
       "/run/mirvel/MirvelService", "/etc/machine-id", "/tmp", "/home/p/.config/Mirvel",
       "/home/p/.config/mirvel-registry"},
      {"relative XDG and empty HOME", {nullptr, "relative", ""}, "/var/lib/mirvel",
       "/run/mirvel/MirvelService", "/etc/machine-id", "/tmp", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = make_system_env(environment_of(c.vars));
    const Paths& paths = env->paths();
    EXPECT_EQ(paths.machine_data_dir(), c.data);
    // The run folder is the one that holds the socket: /run/mirvel for /run/mirvel/MirvelService.
    EXPECT_EQ(paths.run_dir(), std::filesystem::path(c.pipe).parent_path());
    EXPECT_EQ(paths.service_pipe_path(), c.pipe);
    EXPECT_EQ(paths.machine_path("/etc/machine-id"), c.machine_id);
    EXPECT_EQ(paths.temp_dir(), c.temp);
    auto user = paths.user_data_dir();
    // The side folder sits beside the user's Mirvel folder and comes from the same variables, so
    // the two succeed or fail together.
    auto side = paths.user_side_dir("mirvel-registry");
    if (c.user) {
      ASSERT_TRUE(user.ok()) << user.error().joined();
      EXPECT_EQ(*user, *c.user);
      ASSERT_TRUE(side.ok());
      EXPECT_EQ(*side, *c.side);
    } else {
      for (const auto& r : {user, side}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().joined(), "нет переменной APPDATA");
      }
    }
  }
}

// The programs read their variables once: a later change in the process does not move a folder.
TEST(PathsTest, TheProcessEnvironmentIsASnapshot) {
  ::setenv("MIRVEL_PATHS_TEST_ROOT", "/snap", 1);
  ProcessEnvironment snapshot = ProcessEnvironment::of_this_process();
  ::unsetenv("MIRVEL_PATHS_TEST_ROOT");
  EXPECT_EQ(snapshot.value("MIRVEL_PATHS_TEST_ROOT"), "/snap");
  // A fresh snapshot sees the removal, which shows that the value above came from the older copy.
  EXPECT_EQ(ProcessEnvironment::of_this_process().value("MIRVEL_PATHS_TEST_ROOT"), "");
}

// What the service manager passes on to the services it starts: the MIRVEL_ variables, and no
// name that merely sorts beside them.
TEST(PathsTest, TheVariablesOfAPrefixAreThoseThatStartWithIt) {
  // In byte order 'X' comes before '_', so MIRVEL and MIRVELX sort just ahead of MIRVEL_ and
  // MIRVEM_A just after the last match. A range cut one name too wide at either end would show up
  // in the result.
  ProcessEnvironment env;
  env.set("MIRVEL", "no underscore")
      .set("MIRVEL_", "bare")
      .set("MIRVEL_ROOT", "/r")
      .set("MIRVEL_EMPTY", "")
      .set("MIRVELX", "after")
      .set("MIRVEM_A", "next")
      .set("A_MIRVEL_B", "inside");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pairs come back sorted by name, not in the order they were set: MIRVEL_EMPTY precedes
  // MIRVEL_ROOT though it was set later. The bare prefix counts as a match.
  EXPECT_EQ(env.with_prefix("MIRVEL_"), (Pairs{{"MIRVEL_", "bare"}, {"MIRVEL_EMPTY", ""}, {"MIRVEL_ROOT", "/r"}}));
  EXPECT_EQ(env.with_prefix("NONE_"), Pairs{});
  // value() gives "" for a missing name as well as for an empty one, so only has() can tell them
  // apart.
  EXPECT_TRUE(env.has("MIRVEL_EMPTY"));
  EXPECT_EQ(env.value("MIRVEL_EMPTY"), "");
  EXPECT_FALSE(env.has("MIRVEL_MISSING"));
  env.unset("MIRVEL_EMPTY");
  EXPECT_FALSE(env.has("MIRVEL_EMPTY"));
}

TEST(PathsTest, InstallFolderIsTheExecutablesFolder) {
  auto env = make_system_env(ProcessEnvironment());
  auto dir = env->paths().install_dir();
  ASSERT_TRUE(dir.ok());
  // Looks for the test program itself, so the check depends on the name the build gives this
  // executable.
  EXPECT_TRUE(std::filesystem::exists(*dir / "mirvel_platform_tests"));
  EXPECT_EQ(exe_file_name("xray"), "xray");
}

}  // namespace
}  // namespace mirvel::platform

// The Windows backend's folders, from the variables the program read at its entry.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/current_process.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process_environment.h"

namespace mirvel::platform {
namespace {

// The rows pin down the order of the temp folder's sources: TMP wins over TEMP, and USERPROFILE
// serves only when both are absent. The profile does not stand in for a missing APPDATA, so those
// rows expect no user folder.
TEST(WindowsPathsTest, FoldersFollowTheVariablesReadAtTheEntry) {
  struct Case {
    const char* what;
    // A variable left out of the list is unset, which differs from the row that sets APPDATA to an
    // empty string, though both must end in the same error.
    std::vector<std::pair<const char*, const char*>> vars;
    const char* data;
    const char* temp;
    std::optional<const char*> user;  // none: "нет переменной APPDATA"
  };
  const Case cases[] = {
      {"APPDATA and TMP", {{"APPDATA", "C:\\Users\\p\\AppData\\Roaming"}, {"TMP", "C:\\t"}, {"TEMP", "C:\\u"}},
       "C:\\ProgramData\\Mirvel", "C:\\t", "C:\\Users\\p\\AppData\\Roaming\\Mirvel"},
      {"TEMP without TMP", {{"TEMP", "C:\\u"}, {"USERPROFILE", "C:\\Users\\p"}}, "C:\\ProgramData\\Mirvel", "C:\\u",
       std::nullopt},
      {"only the profile", {{"USERPROFILE", "C:\\Users\\p"}}, "C:\\ProgramData\\Mirvel", "C:\\Users\\p",
       std::nullopt},
      {"empty APPDATA is none", {{"APPDATA", ""}, {"TMP", "C:\\t"}}, "C:\\ProgramData\\Mirvel", "C:\\t",
       std::nullopt},
      {"relocated root", {{"MIRVEL_ROOT", "C:\\scratch\\root"}, {"TMP", "C:\\t"}},
       "C:\\scratch\\root\\ProgramData\\Mirvel", "C:\\t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessEnvironment vars;
    for (auto [name, value] : c.vars) vars.set(name, value);
    auto env = make_system_env(vars);
    const Paths& paths = env->paths();
    // With a root the drive of the usual folder gives way to it: C:\ProgramData\Mirvel under
    // C:\scratch\root becomes C:\scratch\root\ProgramData\Mirvel.
    EXPECT_EQ(paths.machine_data_dir(), c.data);
    EXPECT_EQ(paths.temp_dir(), c.temp);
    auto user = paths.user_data_dir();
    if (c.user) {
      ASSERT_TRUE(user.ok()) << user.error().joined();
      EXPECT_EQ(*user, *c.user);
      // The side folder is a sibling of the user's folder, not a child: for
      // C:\Users\p\AppData\Roaming\Mirvel it is C:\Users\p\AppData\Roaming\mirvel-registry.
      EXPECT_EQ(*paths.user_side_dir("mirvel-registry"), std::filesystem::path(*c.user).parent_path() / "mirvel-registry");
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.error().joined(), "нет переменной APPDATA");
    }
  }
}

// Services of different roots under one system never share a pipe; without a root the pipe is
// the one the desktop program dials.
TEST(WindowsPathsTest, ThePipeIsTheServicesOwnOrOneOfItsRoot) {
  auto plain = make_system_env(ProcessEnvironment());
  EXPECT_EQ(plain->paths().service_pipe_path(), "\\\\.\\pipe\\MirvelService");
  auto a = make_system_env(ProcessEnvironment().set("MIRVEL_ROOT", "C:\\a"));
  auto b = make_system_env(ProcessEnvironment().set("MIRVEL_ROOT", "C:\\b"));
  EXPECT_NE(a->paths().service_pipe_path(), b->paths().service_pipe_path());
  // Windows paths hold wide characters, so the prefix is compared as a wide literal. The dash
  // keeps a rooted name apart from the plain one.
  EXPECT_TRUE(a->paths().service_pipe_path().native().starts_with(L"\\\\.\\pipe\\MirvelService-"));
  // The name depends on the root alone: a second environment built from the same root must arrive
  // at the same pipe, or a client could not find its service.
  EXPECT_EQ(a->paths().service_pipe_path(), make_system_env(ProcessEnvironment().set("MIRVEL_ROOT", "C:\\a"))->paths().service_pipe_path());
}

TEST(WindowsPathsTest, InstallFolderIsTheExecutablesFolder) {
  auto env = make_system_env(ProcessEnvironment());
  auto dir = env->paths().install_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().joined();
  EXPECT_TRUE(std::filesystem::exists(*dir / "mirvel_platform_tests.exe"));
  EXPECT_EQ(exe_file_name("xray"), "xray.exe");
}

// Wide variables come through as UTF-8, and the shell's per-drive entries ("=C:") are none.
TEST(WindowsPathsTest, TheProcessEnvironmentIsAUtf8Snapshot) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"MIRVEL_PATHS_TEST", L"Привет"));
  // Sets up an entry of the shell's kind, so that the loop below has one to miss whichever way the
  // tests were started.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"=Z:", L"Z:\\work"));
  // Taken before the removals, so the value must still be found in it afterwards.
  ProcessEnvironment snapshot = ProcessEnvironment::of_this_process();
  EXPECT_TRUE(remove_environment_variable("MIRVEL_PATHS_TEST"));
  EXPECT_TRUE(remove_environment_variable("MIRVEL_PATHS_TEST")) << "a variable that is not there is no failure";
  EXPECT_FALSE(remove_environment_variable("A=B")) << "no name holds '='";
  EXPECT_EQ(snapshot.value("MIRVEL_PATHS_TEST"), "Привет");
  // An empty prefix matches every name, so this walks the whole snapshot.
  for (const auto& [name, value] : snapshot.with_prefix("")) EXPECT_FALSE(name.empty() || name.front() == '=') << name;
  EXPECT_FALSE(ProcessEnvironment::of_this_process().has("MIRVEL_PATHS_TEST"));
}

}  // namespace
}  // namespace mirvel::platform

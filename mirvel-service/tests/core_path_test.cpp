/*
 * Tests how the path of a core is found beside the service executable, down to the wording of the
 * errors, and how running processes are matched by name. The path cases work on a scratch folder
 * with a plain file and two links; the process test starts real programs there under chosen names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/env.h"
#include "service/core_processes.h"
#include "test_files.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;

TEST(CorePathTest, FindsTheFileBesideTheServiceOrSaysWhy) {
  testing::ScratchDir dir;
  std::ofstream(dir.path() / "xray") << "core";
  fs::create_symlink(dir.path() / "xray", dir.path() / "linked");
  // A link whose target is missing has to be reported like a missing file, because the check
  // follows links.
  fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
  const fs::path exe = dir.path() / "mirvel-service";
  struct Case {
    // Holds a Result so that a case can also pass in the failure to learn the program's own path.
    // In that case the expected text shows the outer context replaced, with the cause kept.
    Result<fs::path> service_exe;
    std::string file;
    std::string expected;  // the path, or the error chain
    bool ok;
  } cases[] = {
      {exe, "xray", (dir.path() / "xray").string(), true},
      // Links are followed for the check, but the path is not resolved.
      {exe, "linked", (dir.path() / "linked").string(), true},
      {exe, "dangling", "рядом со службой нет dangling: " + (dir.path() / "dangling").string(), false},
      {exe, "sing-box", "рядом со службой нет sing-box: " + (dir.path() / "sing-box").string(), false},
      {fs::path("mirvel-service"), "xray", "у пути службы нет родительского каталога", false},
      {Error("No such file or directory (os error 2)").context("не удалось узнать путь программы"),
       "xray", "не удалось определить путь службы: No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    auto r = core_path(CoreSite{c.service_exe, dir.path()}, c.file);
    ASSERT_EQ(r.ok(), c.ok) << c.file;
    EXPECT_EQ(r.ok() ? r->string() : r.error().joined(), c.expected);
  }
}

TEST(CorePathTest, TheRunningServiceLooksInItsOwnFolder) {
  // The test program stands in for the service: the cores' doubles are not installed beside it.
  auto env = platform::make_system_env(platform::ProcessEnvironment());
  auto r = core_path(service_core_site(*env), xray_file_name());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "рядом со службой нет xray: " MIRVEL_TEST_BIN_DIR "/xray");
}

TEST(FindProcessesByNameTest, ComparesTheLowerCasedStartNameWithTheGivenNamesUnchanged) {
  testing::ScratchDir dir;
  std::vector<platform::ChildProcess> children;
  for (const char* name : {"XRAY", "Ядро", "sing-box"}) {
    // The process name comes from the file name, so copies of sleep under other names pass for the
    // programs looked for. Each ends by itself after 30 seconds at the latest.
    fs::copy_file("/bin/sleep", dir.path() / name);
    auto c = platform::ChildProcess::spawn(dir.path() / name, {"30"}, {});
    ASSERT_TRUE(c.ok());
    children.push_back(std::move(*c));
  }
  const uint32_t upper = children[0].pid(), cyrillic = children[1].pid(), singbox = children[2].pid();
  // Counts single process ids instead of comparing whole lists, since the machine may run other
  // processes with these names.
  auto count = [](const std::vector<uint32_t>& pids, uint32_t pid) {
    return std::count(pids.begin(), pids.end(), pid);
  };
  // The name xray is given twice, yet its process must be listed once. The Cyrillic name shows
  // that lower-casing goes beyond ASCII.
  auto found = find_processes_by_name({"xray", "ядро", "xray"});
  EXPECT_EQ(count(found, upper), 1);
  EXPECT_EQ(count(found, cyrillic), 1);
  EXPECT_EQ(count(found, singbox), 0);
  EXPECT_EQ(count(find_processes_by_name({"XRAY"}), upper), 0) << "given names are not lower-cased";
  EXPECT_EQ(count(find_processes_by_name({"sing"}), singbox), 0) << "a prefix is not the name";
  EXPECT_TRUE(find_processes_by_name({}).empty());
}

}  // namespace
}  // namespace mirvel::service

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/env.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/faulty_processes.h"
#include "platform/testing/test_env.h"
#include "service/core_processes.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;

TEST(CorePathTest, FindsTheFileBesideTheServiceOrSaysWhy) {
  platform::testing::ScratchDir dir;
  std::ofstream(dir.path() / "xray") << "core";
  fs::create_symlink(dir.path() / "xray", dir.path() / "linked");
  fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
  const fs::path exe = dir.path() / "mirvel-service";
  struct Case {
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
  platform::testing::TestEnv env;
  platform::testing::FakeProcesses table(env.processes());
  auto named = [&](uint32_t pid, std::string name) {
    platform::ProcessInfo p;
    p.pid = pid;
    p.name = std::move(name);
    return table.add(p);
  };
  const uint32_t upper = named(40, "XRAY");
  const uint32_t cyrillic = named(7, "Ядро");
  const uint32_t singbox = named(12, "sing-box");
  named(3, "xray-helper");
  using Pids = std::vector<uint32_t>;
  EXPECT_EQ(find_processes_by_name(table, {"xray", "ядро", "xray"}), (Pids{cyrillic, upper}))
      << "each once, in snapshot order";
  EXPECT_EQ(find_processes_by_name(table, {"XRAY"}), Pids{}) << "given names are not lower-cased";
  EXPECT_EQ(find_processes_by_name(table, {"sing"}), Pids{}) << "a prefix is not the name";
  EXPECT_EQ(find_processes_by_name(table, {"sing-box"}), Pids{singbox});
  EXPECT_EQ(find_processes_by_name(table, {}), Pids{});

  platform::testing::FaultPlan plan;
  plan.fail_every(platform::testing::kProcessesFacility, "snapshot");
  platform::testing::FaultyProcesses failing(table, plan);
  EXPECT_EQ(find_processes_by_name(failing, {"xray"}), Pids{}) << "a failed snapshot gives none";
}

}  // namespace
}  // namespace mirvel::service

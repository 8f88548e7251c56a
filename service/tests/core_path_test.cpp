/*
 * Checks how the service finds a core's file beside its own program, and how running processes are
 * picked by name. The path tests use the real file system, with a scratch folder or the test
 * program's own folder as the install folder, and compare either the path or the whole joined
 * error chain. The name test uses a fake process table, wrapped at the end so that its snapshot
 * fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/program_names.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/file_links.h"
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
  // Wine makes no links.
  const bool linked = platform::testing::make_file_link(dir.path() / "xray", dir.path() / "linked") &&
                      platform::testing::make_file_link(dir.path() / "nothing", dir.path() / "dangling");
  // This file is never created: the lookup needs only the parent folder of the service's path.
  // That is why the bare name "mirvel-service" among the cases fails with an error of its own.
  const fs::path exe = dir.path() / "mirvel-service";
  auto text = [&](const char* name) { return platform::path_text(dir.path() / platform::text_path(name)); };
  struct Case {
    Result<fs::path> service_exe;
    std::string file;
    std::string expected;  // the path, or the error chain
    bool ok;
  };
  // In the last case the outer context of the given error is replaced by the lookup's own wording,
  // while the system's cause is kept.
  std::vector<Case> cases = {
      {exe, "xray", text("xray"), true},
      {exe, "sing-box", "рядом со службой нет sing-box: " + text("sing-box"), false},
      {exe, "Ядро", "рядом со службой нет Ядро: " + text("Ядро"), false},
      {fs::path("mirvel-service"), "xray", "у пути службы нет родительского каталога", false},
      {Error("No such file or directory (os error 2)").context("не удалось узнать путь программы"),
       "xray", "не удалось определить путь службы: No such file or directory (os error 2)", false},
  };
  // Both links must have been made, or these two cases are left out. The dangling one exists as a
  // link, but its target does not, so it is reported just like a missing file.
  if (linked) {
    // Links are followed for the check, but the path is not resolved.
    cases.push_back({exe, "linked", text("linked"), true});
    cases.push_back({exe, "dangling", "рядом со службой нет dangling: " + text("dangling"), false});
  }
  auto env = platform::make_system_env(platform::ProcessEnvironment());
  for (const auto& c : cases) {
    auto r = core_path(env->files(), CoreSite{c.service_exe, dir.path()}, c.file);
    ASSERT_EQ(r.ok(), c.ok) << c.file;
    EXPECT_EQ(r.ok() ? platform::path_text(*r) : r.error().joined(), c.expected);
  }
}

TEST(CorePathTest, TheRunningServiceLooksInItsOwnFolder) {
  // The test program stands in for the service: the cores' doubles are not installed beside it.
  auto env = platform::make_system_env(platform::ProcessEnvironment());
  auto r = core_path(env->files(), service_core_site(*env), xray_file_name());
  ASSERT_FALSE(r.ok());
  // make_preferred turns the separators into the platform's own, since the error shows the path as
  // text and the comparison is exact.
  const fs::path expected = (fs::path(MIRVEL_TEST_BIN_DIR) / xray_file_name()).make_preferred();
  EXPECT_EQ(r.error().joined(), "рядом со службой нет " + xray_file_name() + ": " + platform::path_text(expected));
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
  // "Ядро" was added after "XRAY" and its name is given second, yet it is expected first: neither
  // the order of adding nor that of the given names decides. It also shows that lower-casing
  // covers Cyrillic, and the repeated "xray" adds no second entry.
  EXPECT_EQ(find_processes_by_name(table, {"xray", "ядро", "xray"}), (Pids{cyrillic, upper}))
      << "each once, in snapshot order";
  // Only where the system ignores case (Windows) does a given name's case not count.
  const bool case_blind = platform::is_program_name("xray", "XRAY");
  // Where case counts, the process really called "XRAY" is not found under that very name: its own
  // name is lowered to "xray", the given one is left as it is. Callers must pass lower-case names.
  EXPECT_EQ(find_processes_by_name(table, {"XRAY"}), case_blind ? Pids{upper} : Pids{});
  EXPECT_EQ(find_processes_by_name(table, {"sing"}), Pids{}) << "a prefix is not the name";
  EXPECT_EQ(find_processes_by_name(table, {"sing-box"}), Pids{singbox});
  EXPECT_EQ(find_processes_by_name(table, {}), Pids{});

  platform::testing::FaultPlan plan;
  plan.fail_every(platform::testing::kProcessesFacility, "snapshot");
  platform::testing::FaultyProcesses failing(table, plan);
  // The table still holds a process that matches, so the empty result comes from the failed
  // snapshot. Callers cannot tell it from "none running".
  EXPECT_EQ(find_processes_by_name(failing, {"xray"}), Pids{}) << "a failed snapshot gives none";
}

}  // namespace
}  // namespace mirvel::service

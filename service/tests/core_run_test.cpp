// The logic of a core run over the fakes: which processes count as orphans and are ended, and
// when a polled run counts as dead.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/fake_child.h"
#include "platform/testing/fake_processes.h"
#include "platform/testing/faulty_processes.h"
#include "platform/testing/test_env.h"
#include "service/core_processes.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeProcesses;
using Pids = std::vector<uint32_t>;

platform::ProcessInfo process(uint32_t pid, std::string name, fs::path exe) {
  platform::ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.exe = std::move(exe);
  return p;
}

TEST(KillOrphanCoresTest, EndsOnlyTheInstallFoldersCoresByTheirImage) {
  platform::testing::ScratchDir dir;
  std::ofstream(dir.path() / xray_file_name()) << "core";
  std::ofstream(dir.path() / singbox_file_name()) << "core";
  const CoreSite site{dir.path() / "mirvel-service", dir.path() / "data"};
  const fs::path xray = fs::canonical(dir.path() / xray_file_name());
  const fs::path singbox = fs::canonical(dir.path() / singbox_file_name());

  platform::testing::TestEnv env;
  FakeProcesses table(env.processes());
  const std::string x = xray_file_name();
  std::string shouted = x;
  for (char& c : shouted) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  table.add(process(10, x, xray));
  table.add(process(11, shouted, xray));  // the name's case does not count
  table.add(process(12, singbox_file_name(), singbox));
  table.add(process(20, x, fs::path("/opt/other") / x));  // a namesake elsewhere
  table.add(process(21, x, ""));                          // its image cannot be read
  table.add(process(22, "mirvel-helper", xray));          // not a core's name
  table.add(process(23, x, dir.path() / x / ".." / x));   // not canonical
  EXPECT_EQ(kill_orphan_cores(table, env.files(), site), 3u);
  EXPECT_EQ(table.killed(), (Pids{10, 11, 12}));
  EXPECT_EQ(table.opened(), (Pids{10, 11, 12, 20, 21, 23})) << "only the cores' names are opened";

  // A kill that fails is not counted, and an open that fails skips the process.
  table.add(process(30, x, xray));
  table.add(process(31, singbox_file_name(), singbox));
  platform::testing::FaultPlan plan;
  plan.fail_every(platform::testing::kProcessesFacility, "kill", {}, "30");
  plan.fail_every(platform::testing::kProcessesFacility, "open", {}, "31");
  platform::testing::FaultyProcesses faulty(table, plan);
  EXPECT_EQ(kill_orphan_cores(faulty, env.files(), site), 0u);
  EXPECT_EQ(table.killed(), (Pids{10, 11, 12}));

  // Without the core files there is nothing to compare with, so nothing is even listed.
  fs::remove(dir.path() / xray_file_name());
  fs::remove(dir.path() / singbox_file_name());
  const size_t opened = table.opened().size();
  EXPECT_EQ(kill_orphan_cores(table, env.files(), site), 0u);
  EXPECT_EQ(table.opened().size(), opened);
}

// A run of fake children whose ends the test scripts.
struct FakeRun {
  std::shared_ptr<platform::testing::FakeChildState> xray = std::make_shared<platform::testing::FakeChildState>();
  std::shared_ptr<platform::testing::FakeChildState> singbox = std::make_shared<platform::testing::FakeChildState>();
  std::optional<CoreProcesses> core;

  explicit FakeRun(bool tunnel) {
    ConnectPlan plan;
    plan.display_name = "Нидерланды";
    std::optional<platform::ChildProcess> sb;
    if (tunnel) sb = platform::testing::fake_child(2, singbox);
    core.emplace(platform::testing::fake_child(1, xray), std::move(sb), plan, std::chrono::steady_clock::time_point{},
                 make_current_channel());
  }
};

TEST(PollCoreTest, ARunEndsWhenEitherCoreHasExitedAndBothAreThenEnded) {
  struct Case {
    const char* what;
    bool tunnel;
    bool xray_exits, singbox_exits;
    bool alive;
    bool xray_killed, singbox_killed;
  };
  const Case cases[] = {
      {"both run", true, false, false, true, false, false},
      {"sing-box exited: xray is ended", true, false, true, false, true, false},
      {"xray exited: sing-box is ended", true, true, false, false, false, true},
      {"proxy-only, xray runs", false, false, false, true, false, false},
      {"proxy-only, xray exited", false, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    FakeRun run(c.tunnel);
    if (c.xray_exits) run.xray->exit({false, 1});
    if (c.singbox_exits) run.singbox->exit({false, 1});
    poll_core(run.core);
    EXPECT_EQ(run.core.has_value(), c.alive) << c.what;
    EXPECT_EQ(run.xray->killed(), c.xray_killed) << c.what;
    EXPECT_EQ(run.singbox->killed(), c.singbox_killed) << c.what;
    EXPECT_TRUE(run.xray->exited().has_value() != c.alive) << c.what << ": a dead run leaves nothing running";
  }
}

}  // namespace
}  // namespace mirvel::service

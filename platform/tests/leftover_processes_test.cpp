#include "platform/testing/leftover_processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/testing/eventually.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/sleeper.h"

namespace mirvel::platform::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSleeperName = exe_file_name("sleeper");

// Of the programs running from a folder's tree, a folder whose name starts the same, and
// elsewhere, only the first are ended.
TEST(KillProcessesUnderTest, EndsWhatRunsFromTheFolderAndNothingBeside) {
  ScratchRoot root;
  auto env = make_system_env(root.environment());
  Processes& processes = env->processes();
  const fs::path install = root.dir() / "install";
  const fs::path beside = root.dir() / "install-2";
  fs::create_directories(install / "bin");
  fs::create_directories(beside);
  fs::copy_file(sleeper_program(), install / "bin" / kSleeperName);
  fs::copy_file(sleeper_program(), beside / kSleeperName);

  const SpawnOptions quiet{Stdio::null_device, Stdio::null_device, Stdio::null_device};
  auto inside = processes.spawn(install / "bin" / kSleeperName, sleeper_args(30), quiet);
  auto outside = processes.spawn(beside / kSleeperName, sleeper_args(30), quiet);
  ASSERT_TRUE(inside.ok() && outside.ok());
  // Both have replaced their images once the snapshot names them by their new files.
  auto started = [&] {
    auto s = processes.snapshot(SnapshotDetail::names_and_paths);
    int seen = 0;
    for (const auto& p : s ? *s : std::vector<ProcessInfo>{}) {
      if (p.pid == inside->pid() || p.pid == outside->pid()) seen += p.name == kSleeperName;
    }
    return seen == 2;
  };
  ASSERT_TRUE(eventually(started));

  EXPECT_EQ(kill_processes_under(processes, install), 1u);
  auto ended = inside->wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, killed_exit_status());
  EXPECT_EQ(*outside->try_wait(), std::nullopt) << "a program beside the folder runs on";
  EXPECT_EQ(kill_processes_under(processes, root.dir() / "nothing-here"), 0u);
}

}  // namespace
}  // namespace mirvel::platform::testing

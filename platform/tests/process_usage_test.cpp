// What a process holds of the machine, as the system's backend reads it (Linux: /proc; Windows:
// the working set and GetProcessTimes).

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/processes.h"
#include "platform/testing/sleeper.h"
#include "platform/testing/system_processes.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

TEST(ProcessUsageTest, GivesResidentMemoryAndGrowingCpuTime) {
  Processes& processes = testing::system_processes();
  // Resident: this test program, and a block it has just written to.
  std::vector<char> block(32 << 20, 1);
  const uint32_t self = processes.current_process_id();
  auto before = processes.usage(self);
  ASSERT_TRUE(before.ok()) << before.error().joined();
  EXPECT_GT(before->resident_bytes, block.size());
  EXPECT_LT(before->resident_bytes, uint64_t{16} << 30);
  // Spin until the CPU time shows 100 ms more; a loaded machine only makes that take longer.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  volatile uint64_t spin = 0;
  auto after = before;
  do {
    for (int i = 0; i < 1'000'000; ++i) spin = spin + static_cast<uint64_t>(block[spin % block.size()]);
    after = processes.usage(self);
    ASSERT_TRUE(after.ok());
  } while (after->cpu_time - before->cpu_time < std::chrono::milliseconds(100) &&
           std::chrono::steady_clock::now() < give_up);
  EXPECT_GE(after->cpu_time - before->cpu_time, std::chrono::milliseconds(100));

  // A child that only sleeps uses next to none.
  auto sleeper = processes.spawn(testing::sleeper_program(), testing::sleeper_args(30), {});
  ASSERT_TRUE(sleeper.ok());
  auto idle = processes.usage(sleeper->pid());
  ASSERT_TRUE(idle.ok()) << idle.error().joined();
  EXPECT_GT(idle->resident_bytes, 0u);
  // Wine answers another process's CPU time with the caller's own.
  if (!testing::runs_under_wine()) {
    EXPECT_LT(idle->cpu_time, std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(processes.usage(0x7ffffff0).ok());
}

}  // namespace
}  // namespace mirvel::platform

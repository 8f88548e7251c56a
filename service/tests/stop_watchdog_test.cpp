/*
 * Checks that a StopWatchdog reports a stop that outlives its limit and stays silent about one
 * that ends first, with the watchdog's scope standing for the stop.
 */
#include "service/stop_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/testing/eventually.h"

namespace mirvel::service {
namespace {

using namespace std::chrono_literals;

TEST(StopWatchdogTest, AStopStuckPastTheLimitNamesItsStepOnce) {
  std::mutex mu;
  std::vector<std::string> stuck;
  {
    StopWatchdog watchdog(50ms, [&](const std::string& step) {
      std::lock_guard lock(mu);
      stuck.push_back(step);
    });
    watchdog.step("блокировка состояния");
    watchdog.step("остановка ядер");
    auto named = [&] {
      std::lock_guard lock(mu);
      return stuck.size();
    };
    EXPECT_TRUE(platform::testing::eventually([&] { return named() > 0; }));
    EXPECT_TRUE(platform::testing::nothing_happens_for(100ms, [&] { return named() > 1; }));  // and nothing more comes
  }
  // Two steps were begun, but only the one current when the 50 ms ran out is named.
  EXPECT_EQ(stuck, std::vector<std::string>{"остановка ядер"});
}

TEST(StopWatchdogTest, AStopThatEndsInTimeEndsTheWatchAtOnce) {
  std::atomic<int> stuck = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    StopWatchdog watchdog(30s, [&](const std::string&) { ++stuck; });
    watchdog.step("остановка ядер");
  }
  // A destructor that waited out the 30 s limit would fail here; 5 s leaves room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stuck, 0);
}

}  // namespace
}  // namespace mirvel::service

/*
 * Checks the system clock and the fake clock against the same expectations: local time, sleeping
 * and being stopped. The system clock's tests change the process's time zone or wait in real time.
 * The fake clock's tests move time by hand, and where a thread sleeps they first wait until the
 * clock has counted it as a sleeper. The last test checks how a TestEnv switches from one clock to
 * the other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/test_env.h"

namespace mirvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// 2024-03-05 07:08:09 UTC, and the same moment by other zones.
const auto kMoment = std::chrono::system_clock::from_time_t(1709622489);

// Compares down to the second only.
bool operator==(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

// POSIX zone strings count west as positive: UTC-3 turns 07 into 10 o'clock, and UTC+8 turns it
// into 23 o'clock on March 4.
TEST(SystemClockTest, LocalTimeFollowsTheSystemTimeZone) {
  struct Case {
    const char* tz;
    LocalTime expected;
  } cases[] = {
      {"UTC", {2024, 3, 5, 7, 8, 9}},
      {"UTC-3", {2024, 3, 5, 10, 8, 9}},   // three hours east
      {"UTC+8", {2024, 3, 4, 23, 8, 9}},   // the day before
  };
  const char* old = std::getenv("TZ");
  // Copied before the loop, since setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  auto env = make_system_env(ProcessEnvironment());
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The 999ms must be cut off, not rounded: the second stays 9.
    EXPECT_TRUE(env->clock().local_time(kMoment + 999ms) == c.expected) << c.tz;
  }
  // A TZ that was absent is unset again, not left set to an empty value.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(SystemClockTest, AStoppedSleepEndsAtOnceAndSaysSo) {
  auto env = make_system_env(ProcessEnvironment());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(env->clock().sleep_unless_stopped(stop.get_token(), 1h));
  // A default token can never be stopped, so this sleep runs its full length.
  EXPECT_TRUE(env->clock().sleep_unless_stopped(std::stop_token{}, 1ms));

  std::stop_source later;
  // Asks for the stop from the side while the sleep below is under way; if it went unnoticed, the
  // test would hang for an hour.
  auto stopper = testing::meanwhile(20ms, [&] { later.request_stop(); });
  EXPECT_FALSE(env->clock().sleep_unless_stopped(later.get_token(), 1h));
}

// The offsets cross midnight both ways: 07 less 480 minutes is 23 o'clock the day before, and 07
// plus 17 hours is 00 o'clock the day after.
TEST(FakeClockTest, LocalTimeIsTheWallTimePlusTheOffset) {
  FakeClock clock;
  struct Case {
    std::chrono::minutes offset;
    LocalTime expected;
  } cases[] = {
      {0min, {2024, 3, 5, 7, 8, 9}},
      {180min, {2024, 3, 5, 10, 8, 9}},
      {-480min, {2024, 3, 4, 23, 8, 9}},
      {17h, {2024, 3, 6, 0, 8, 9}},
  };
  for (const auto& c : cases) {
    clock.set_utc_offset(c.offset);
    EXPECT_TRUE(clock.local_time(kMoment + 999ms) == c.expected) << c.offset.count();
  }
}

TEST(FakeClockTest, SleepersWakeOnlyWhenTheClockPassesTheirTime) {
  FakeClock clock;
  const auto start = clock.steady_now();
  // One bit for each sleeper, so the value tells who woke: 1 is the short one, 3 both.
  std::atomic<int> woke{0};
  std::jthread short_sleep([&] {
    clock.sleep_for(1s);
    woke |= 1;
  });
  std::jthread long_sleep([&] {
    EXPECT_TRUE(clock.sleep_unless_stopped(std::stop_token{}, 5s));
    woke |= 2;
  });
  // Both must be asleep before time moves; a sleep begun after the advance would count from the
  // later time.
  ASSERT_TRUE(clock.wait_for_sleepers(2));

  // One millisecond short of the first sleeper's second.
  clock.advance(999ms);
  EXPECT_EQ(woke, 0);
  clock.advance(1ms);
  short_sleep.join();
  EXPECT_EQ(woke, 1);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 1s + 4s reaches the long sleeper's 5s exactly.
  clock.advance(4s);
  long_sleep.join();
  EXPECT_EQ(woke, 3);
  EXPECT_EQ(clock.steady_now() - start, 5s);
  // The fake wall time starts at a fixed moment, not the machine's, and moves along with steady
  // time.
  EXPECT_EQ(clock.system_now(), std::chrono::system_clock::from_time_t(1704067200) + 5s);
}

TEST(FakeClockTest, AStopWakesASleeperWithoutMovingTheClock) {
  FakeClock clock;
  const auto start = clock.steady_now();
  std::stop_source stop;
  // A plain bool is enough, because it is read only after the join.
  bool whole = true;
  std::jthread sleeper([&] { whole = clock.sleep_unless_stopped(stop.get_token(), 1h); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(whole);
  EXPECT_EQ(clock.steady_now(), start);
  EXPECT_FALSE(clock.sleep_unless_stopped(stop.get_token(), 1s)) << "stopped before the call";
  // The sleep refused because of an earlier stop is recorded too, with the length it asked for.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1h, 1s}));
}

TEST(FakeClockTest, SleepsThatAdvanceMoveTheClockByTheirLength) {
  FakeClock clock;
  // Now a sleep moves the clock itself, so one thread can sleep without another to advance it.
  clock.set_sleeps_advance(true);
  const auto start = clock.steady_now();
  clock.sleep_for(200ms);
  EXPECT_TRUE(clock.sleep_unless_stopped(std::stop_token{}, 300ms));
  EXPECT_EQ(clock.steady_now() - start, 500ms);

  // The wall clock jumps alone; steady time stays.
  clock.set_system_now(kMoment);
  EXPECT_EQ(clock.steady_now() - start, 500ms);
  EXPECT_EQ(clock.system_now(), kMoment);
}

TEST(FakeClockTest, TheTestEnvironmentKeepsTheSystemClockUntilTheFakeIsTaken) {
  testing::TestEnv env;
  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(env.clock().system_now(), before);
  FakeClock& fake = env.fake_clock();
  fake.set_system_now(kMoment);
  EXPECT_EQ(env.clock().system_now(), kMoment);
  // The environment hands out the fake itself, with no wrapper around it.
  EXPECT_EQ(&env.clock(), static_cast<Clock*>(&fake));
}

}  // namespace
}  // namespace mirvel::platform

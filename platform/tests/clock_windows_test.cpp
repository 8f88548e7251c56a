// The Windows backend's clock and executable format.

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "platform/env.h"
#include "platform/executable_format.h"
#include "platform/testing/eventually.h"

namespace mirvel::platform {
namespace {

using namespace std::chrono_literals;

// Wine and Windows take the zone from the system, not from TZ: only what holds in any zone.
TEST(WindowsClockTest, LocalTimeIsTheWallTimeWithinADayOfUtc) {
  auto env = make_system_env(ProcessEnvironment());
  const auto moment = std::chrono::system_clock::from_time_t(1709622489);  // 2024-03-05 07:08:09 UTC
  LocalTime t = env->clock().local_time(moment);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 3);
  // An offset can move the date: 12 hours west it is 19:08 on March 4, while 14 hours east it is
  // 21:08 on March 5.
  EXPECT_TRUE(t.day == 4 || t.day == 5 || t.day == 6) << t.day;
  EXPECT_EQ(t.second, 9);
  // Half an hour makes 8 into 38, and three quarters make it 53; the seconds never shift.
  EXPECT_TRUE(t.minute == 8 || t.minute == 38 || t.minute == 53) << "zones are whole, half or quarter hours";
  LocalTime epoch = env->clock().local_time(std::chrono::system_clock::from_time_t(0));
  // Zones west of UTC are still in the last evening of 1969 at that moment.
  EXPECT_TRUE(epoch.year == 1969 || epoch.year == 1970);
}

TEST(WindowsClockTest, APauseEndsWhenItsStopIsAsked) {
  auto env = make_system_env(ProcessEnvironment());
  Clock& clock = env->clock();
  std::stop_source stop;
  auto asker = testing::meanwhile(50ms, [&] { stop.request_stop(); });
  const auto start = clock.steady_now();
  EXPECT_FALSE(clock.sleep_unless_stopped(stop.get_token(), 30s));
  // Far below the 30s asked for, yet wide enough for a slow machine.
  EXPECT_LT(clock.steady_now() - start, 10s);
  EXPECT_TRUE(clock.sleep_unless_stopped(std::stop_token(), 1ms));
}

TEST(WindowsExecutableFormatTest, ProgramsBeginWithMz) {
  EXPECT_EQ(executable_signature_size(), 2u);
  EXPECT_TRUE(has_executable_signature("MZ\x90\x00"));
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
  EXPECT_FALSE(has_executable_signature("\x7f" "ELF"));
  // Input shorter than the signature must be refused, even when it matches so far.
  EXPECT_FALSE(has_executable_signature("M"));
  EXPECT_FALSE(has_executable_signature(""));
}

}  // namespace
}  // namespace mirvel::platform

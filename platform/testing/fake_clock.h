#pragma once
// A clock that stands still until the test moves it. Both clocks start at fixed points (steady:
// one hour after its epoch; wall: 2024-01-01 00:00:00 UTC), and local time is the wall time
// plus an offset the test sets (UTC at first). A sleeper wakes when advance() takes steady time
// to or past the end of its pause, or when its stop is requested; with sleeps_advance on, a pause
// moves the clock by its own length instead and returns at once, for logic on the test's thread.
// Every pause asked for is recorded.
//
// Thread-safe: sleepers on several threads and a test advancing from another.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace mirvel::platform::testing {

class FakeClock : public Clock {
public:
  std::chrono::steady_clock::time_point steady_now() override;
  std::chrono::system_clock::time_point system_now() override;
  LocalTime local_time(std::chrono::system_clock::time_point t) override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds duration) override;

  // Moves steady and wall time forward together and wakes the sleepers whose time has come.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock alone, forth or back; steady time stays.
  void set_system_now(std::chrono::system_clock::time_point now);
  void set_utc_offset(std::chrono::minutes offset);
  void set_sleeps_advance(bool on);

  // The pauses asked for so far, in order, cut short or not.
  std::vector<std::chrono::nanoseconds> sleeps() const;
  // Waits until `count` threads sleep on the clock at once; false when that has not happened
  // within ten seconds of real time, so a broken test fails instead of hanging.
  bool wait_for_sleepers(std::size_t count) const;

private:
  // Blocks until the pause ends or `stop` is requested; true when it ended. Under `lock`.
  bool pause(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, std::chrono::nanoseconds duration);

  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;  // time moved, a sleeper came or went
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point system_{std::chrono::seconds(1704067200)};
  std::chrono::minutes utc_offset_{0};
  bool sleeps_advance_ = false;
  std::size_t sleepers_ = 0;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace mirvel::platform::testing

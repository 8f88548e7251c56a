#pragma once
// Time as the programs read it and wait on it, reached through Env::clock(): the monotonic
// clock for time-outs and back-offs, the wall clock for timestamps, the local time of a wall
// time, and the pauses of the program logic. Deadlines that a backend hands the system itself
// (a poll's time-out) stay on the system's steady clock. No call can fail.
//
// Thread-safe: every call may come from any thread.

#include <chrono>
#include <stop_token>
#include <string>

namespace mirvel::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;       // month and day from 1
  int hour = 0, minute = 0, second = 0;  // hour 0 to 23
};

// "2026-12-17 09:05:03": how the programs' log files stamp their lines.
std::string log_stamp_text(const LocalTime& t);

class Clock {
public:
  virtual ~Clock() = default;

  // Never goes back; what time-outs and back-offs measure.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // The wall clock, which the person or the system may set back or forth.
  virtual std::chrono::system_clock::time_point system_now() = 0;
  // `t` by the system's time zone (GetLocalTime's fields).
  virtual LocalTime local_time(std::chrono::system_clock::time_point t) = 0;

  // Blocks the calling thread for `duration` of steady time.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // The same, cut short when `stop` is requested (also before the call). True when the whole
  // pause passed.
  virtual bool sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds duration) = 0;
};

}  // namespace mirvel::platform

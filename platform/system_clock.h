#pragma once
// What the system's clocks share on every backend: the standard library's steady and system
// clocks and its pauses; a backend adds only the local time of its time zone rules.

#include "platform/clock.h"

namespace mirvel::platform {

class SystemClock : public Clock {
public:
  std::chrono::steady_clock::time_point steady_now() override;
  std::chrono::system_clock::time_point system_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool sleep_unless_stopped(std::stop_token stop, std::chrono::nanoseconds duration) override;
};

}  // namespace mirvel::platform

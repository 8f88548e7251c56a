#pragma once
// The system's file times on the wall clock.

#include <windows.h>

#include <chrono>

namespace mirvel::platform {

std::chrono::system_clock::time_point wall_time_of(const FILETIME& ft);

}  // namespace mirvel::platform

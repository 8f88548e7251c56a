/*
 * Reads the process's peak working set, which Windows counts in bytes, and divides it down to
 * whole KiB.
 */
#include <windows.h>
#include <psapi.h>

#include "platform/testing/process_memory.h"

namespace mirvel::platform::testing {

uint64_t peak_resident_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize / 1024;
}

}  // namespace mirvel::platform::testing

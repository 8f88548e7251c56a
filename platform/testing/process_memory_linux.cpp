/*
 * Takes the peak from getrusage, whose ru_maxrss Linux already gives in KiB, so nothing is scaled.
 */
#include "platform/testing/process_memory.h"

#include <sys/resource.h>

namespace mirvel::platform::testing {

uint64_t peak_resident_kib() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss);
}

}  // namespace mirvel::platform::testing

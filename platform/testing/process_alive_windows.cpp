/*
 * Probes a process through a handle opened for SYNCHRONIZE only, since a wait on it times out
 * while the process runs.
 */
#include <windows.h>

#include "platform/testing/process_alive.h"

namespace mirvel::platform::testing {

bool process_alive(uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  // A zero timeout polls the handle, so the caller never blocks.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace mirvel::platform::testing

#pragma once
// One overlapped call on a pipe handle, waited for with a time limit and a stop event, for the
// pipe's Windows backend.

#include <windows.h>

#include <chrono>
#include <optional>

#include "platform/handle_windows.h"

namespace mirvel::platform {

using IoDeadline = std::optional<std::chrono::steady_clock::time_point>;  // none: no limit

// The time a wait may take until `deadline`, rounded up so it never wakes just before it.
DWORD wait_ms(IoDeadline deadline);

// An OVERLAPPED with its own manual-reset event, reused call after call.
class OverlappedCall {
public:
  OverlappedCall();
  OverlappedCall(const OverlappedCall&) = delete;
  OverlappedCall& operator=(const OverlappedCall&) = delete;

  bool usable() const { return event_.is_open(); }
  OVERLAPPED* start();  // a fresh OVERLAPPED for the next call

  struct End {
    DWORD error = ERROR_SUCCESS;  // WAIT_TIMEOUT past the deadline, ERROR_OPERATION_ABORTED once stopped
    DWORD bytes = 0;
  };

  // The end of the call started on `h` with start(), given what that call returned. A read that
  // found a longer message (ERROR_MORE_DATA) still took `bytes`, and counts as done. Past
  // `deadline`, or once `stop` (when given) is signalled, the call is cancelled and waited for,
  // since the system writes into its buffer until then; one that finished first keeps its result.
  End finish(HANDLE h, BOOL started, IoDeadline deadline, HANDLE stop = nullptr);

private:
  OwnedHandle event_;
  OVERLAPPED ov_{};
};

}  // namespace mirvel::platform

/*
 * Carries one overlapped operation from start to end. The caller passes the result of start() to
 * an I/O function, then calls finish() at once, because a FALSE `started` makes it read that
 * function's last error.
 */
#include "platform/overlapped_io_windows.h"

namespace mirvel::platform {

DWORD wait_ms(IoDeadline deadline) {
  if (!deadline) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // INFINITE is itself a DWORD value, so a very distant deadline is capped one below it and stays
  // a finite wait.
  return left.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left.count());
}

OverlappedCall::OverlappedCall() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

OVERLAPPED* OverlappedCall::start() {
  ov_ = OVERLAPPED{};
  ov_.hEvent = event_.get();
  return &ov_;
}

OverlappedCall::End OverlappedCall::finish(HANDLE h, BOOL started, IoDeadline deadline, HANDLE stop) {
  End end;
  if (!started) {
    DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) {
      end.error = e;
      return end;
    }
    if (e == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ov_.hEvent, stop};
      // The call's own event comes first: if it and `stop` are both signalled, the lower index is
      // reported and completion wins.
      DWORD r = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, wait_ms(deadline));
      if (r != WAIT_OBJECT_0) {
        // Kept before CancelIoEx and GetOverlappedResult can replace the last error.
        DWORD reason = r == WAIT_TIMEOUT ? WAIT_TIMEOUT : r == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : ::GetLastError();
        ::CancelIoEx(h, &ov_);
        if (::GetOverlappedResult(h, &ov_, &end.bytes, TRUE) || ::GetLastError() == ERROR_MORE_DATA) return end;
        end.error = reason;
        return end;
      }
    }
  }
  if (!::GetOverlappedResult(h, &ov_, &end.bytes, FALSE)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_MORE_DATA) end.error = e;
  }
  return end;
}

}  // namespace mirvel::platform

/*
 * Maps Windows error codes to the portable ErrorKind and back, and turns either into readable
 * text. A kind is first given one representative code; from there it takes the same way as a raw
 * code, through the system's message table to a text with the number appended. The mappings are
 * not exact inverses, because several codes fold into one kind.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/system_message_windows.h"
#include "platform/wide_text_windows.h"

namespace mirvel::platform {

namespace {

// Each code chosen here must map back to the same kind in os_error_kind, or an Error made from a
// kind would change kind. ERROR_GEN_FAILURE does so by landing in the default branch there.
DWORD code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return ERROR_FILE_NOT_FOUND;
    case ErrorKind::exists: return ERROR_ALREADY_EXISTS;
    case ErrorKind::access_denied: return ERROR_ACCESS_DENIED;
    case ErrorKind::timed_out: return WAIT_TIMEOUT;
    case ErrorKind::cancelled: return ERROR_OPERATION_ABORTED;
    case ErrorKind::busy: return ERROR_BUSY;
    case ErrorKind::in_use: return WSAEADDRINUSE;
    case ErrorKind::other: break;
  }
  return ERROR_GEN_FAILURE;
}

}  // namespace

std::string system_message(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own allocation, hence the cast of
  // &buf and the LocalFree below. IGNORE_INSERTS leaves sequences such as %1 as they are, since no
  // arguments are passed for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg(buf ? buf : L"", n);
  if (buf) ::LocalFree(buf);
  // The system's messages end with a line break, some with a full stop before it.
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  return utf8_text(msg);
}

std::string os_error_text(int code) {
  std::string text = system_message(static_cast<unsigned long>(code));
  // The number stays even when the system has no message: an empty text for code 99999 gives
  // "Unknown error (os error 99999)".
  return (text.empty() ? "Unknown error" : text) + " (os error " + std::to_string(code) + ")";
}

// Call this straight after the failing function, since another system call may overwrite the
// thread's last error.
Error last_os_error() { return os_error(static_cast<int>(::GetLastError())); }

ErrorKind os_error_kind(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ErrorKind::not_found;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_SERVICE_EXISTS:
      return ErrorKind::exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::access_denied;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return ErrorKind::timed_out;
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED:
      return ErrorKind::cancelled;
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::busy;
    case WSAEADDRINUSE:
      return ErrorKind::in_use;
    default:
      return ErrorKind::other;
  }
}

Error os_error(ErrorKind kind) { return os_error(static_cast<int>(code_of(kind))); }

std::string os_error_text(ErrorKind kind) { return os_error_text(static_cast<int>(code_of(kind))); }

}  // namespace mirvel::platform

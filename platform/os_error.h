#pragma once
// System errors as values: the system's message followed by " (os error N)", with the kind of
// failure the code means (ErrorKind), which is what callers above the platform test.

#include <string>

#include "core/result.h"

namespace mirvel::platform {

// The text for system error `code` (errno here, GetLastError's code on Windows), e.g. "No such
// file or directory (os error 2)".
std::string os_error_text(int code);

// An Error holding that text and the code's kind, for the current system error when no code is
// given.
Error os_error(int code);
Error last_os_error();

// The kind of failure system error `code` means; ErrorKind::other for codes of no listed kind.
ErrorKind os_error_kind(int code);

// The system's own error for a kind of failure (Linux: ENOENT, EEXIST, EACCES, ETIMEDOUT,
// ECANCELED, EAGAIN and EIO for `other`), for the platform's portable code and its fakes, which
// answer as the system would.
Error os_error(ErrorKind kind);
std::string os_error_text(ErrorKind kind);

// The code N of an error made by os_error (its innermost message ends "(os error N)"), 0 for
// any other error. For the backends' own files: callers above them test Error::kind().
int os_error_code(const Error& e);

}  // namespace mirvel::platform

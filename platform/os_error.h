#pragma once
// System errors as values: the system's message followed by " (os error N)".

#include <string>

#include "core/result.h"

namespace mirvel::platform {

// The text for system error `code`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// An Error holding that text, for the current errno when no code is given.
Error os_error(int code);
Error last_os_error();

// The code N of an error made by os_error (its innermost message ends "(os error N)"), 0 for
// any other error.
int os_error_code(const Error& e);

}  // namespace mirvel::platform

#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace mirvel::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

Error os_error(int code) { return Error(os_error_text(code)); }

Error last_os_error() { return os_error(errno); }

}  // namespace mirvel::platform

#pragma once
// The system's own words for a Windows error code or HRESULT, as FormatMessageW gives them.

#include <string>

namespace mirvel::platform {

// The message for `code` without the line break the system ends it with; "" when the system has
// none for it.
std::string system_message(unsigned long code);

}  // namespace mirvel::platform

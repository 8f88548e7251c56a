#pragma once
// The service names every backend of the service manager takes: letters, digits, '_', '-' and
// '.', at most 200 of them, never "." or "..". Narrower than Windows' own rule, so that a name
// is also a file name of the Linux stand-in and means the same to every backend.

#include <string_view>

namespace mirvel::platform {

bool valid_service_name(std::string_view name);

}  // namespace mirvel::platform

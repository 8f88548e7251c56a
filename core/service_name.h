#pragma once
// The name the service is registered under with the service manager: the service registers
// itself by it, and the desktop program asks the manager by it which process is the service.

#include <string_view>

namespace mirvel {

inline constexpr std::string_view SERVICE_NAME = "MirvelService";

}  // namespace mirvel

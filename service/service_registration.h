#pragma once
// How the service is registered with the service manager.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/service_name.h"
#include "platform/service_manager.h"

namespace mirvel::service {

inline constexpr const char* kServiceName = SERVICE_NAME.data();
inline constexpr const char* kServiceDisplayName = "Mirvel VPN";
inline constexpr const char* kServiceDescription =
    "Поднимает VPN-туннель Mirvel. Без неё приложение не сможет подключиться.";

struct ServiceInfo {
  platform::ServiceRegistration registration;
  std::string description;
};

// The program path as a command line: quoted when empty or holding a blank, tab, line feed,
// vertical tab or double quote; inside the quotes a double quote gets a backslash and the
// backslashes before a double quote or the closing quote are doubled.
std::string quote_command_line(std::string_view path);

// The registration of the running executable, or "не удалось определить путь службы".
Result<ServiceInfo> service_info(const Result<std::filesystem::path>& service_exe);

}  // namespace mirvel::service

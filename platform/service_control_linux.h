#pragma once
// What this machine's service manager stand-in can do beyond the manager's own calls: used by
// scm-control and the platform's own tests, never by the programs.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "platform/paths.h"
#include "platform/service_manager.h"

namespace mirvel::platform {

// Delivers any control code to a running service, also those ControlService refuses, and gives
// the handler's answer; ERROR_SERVICE_NOT_ACTIVE when there is no answer within `timeout`. The
// services' control sockets are where `paths` says.
Result<uint32_t> send_raw_control(const Paths& paths, std::string_view name, uint32_t control,
                                  std::chrono::milliseconds timeout = kControlTimeout);

}  // namespace mirvel::platform

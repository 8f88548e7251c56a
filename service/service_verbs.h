#pragma once
// The verbs that install, remove and restart the service through the service manager.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "platform/env.h"
#include "platform/service_manager.h"

namespace mirvel::service {

inline constexpr int UNINSTALL_STOP_POLLS = 20;
inline constexpr uint32_t UNINSTALL_STOP_POLL_MS = 500;
inline constexpr int RESTART_STOP_POLLS = 50;
inline constexpr uint32_t RESTART_STOP_POLL_MS = 200;

struct VerbContext {
  platform::ServiceManager& manager;
  std::function<void(uint32_t ms)> sleep_ms;
  std::function<void(std::string_view line)> print_line;  // standard output
  std::function<Result<std::filesystem::path>()> service_exe;  // what the registration starts
};

// A context on the machine's service manager, real sleeps, standard output and the running
// executable as env names it.
VerbContext system_verb_context(platform::Env& env);

Status install_service(const VerbContext& ctx);
Status uninstall_service(const VerbContext& ctx);
Status restart_service(const VerbContext& ctx);

}  // namespace mirvel::service

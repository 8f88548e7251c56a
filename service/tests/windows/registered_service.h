#pragma once
// What the service manager keeps about a service and what the system keeps about a process that
// ended, read through the system's own query calls, for tests that check what another program
// did there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::service::testing {

// QueryServiceConfigW and QueryServiceConfig2W (description, failure actions).
struct RegisteredService {
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path;
  std::string display_name;
  std::string account;
  std::string description;
  // How many recovery actions, and the command run on failure (empty when none); nothing where
  // the manager cannot be asked (wine's).
  std::optional<uint32_t> failure_actions;
  std::optional<std::string> failure_command;
};

Result<RegisteredService> registered_service(std::string_view name);

// A handle to a running process, kept so that its exit time can be read after it ended.
class ProcessWatch {
public:
  static Result<ProcessWatch> open(uint32_t pid);
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&&) = delete;
  ~ProcessWatch();

  // Waits for the end; false when it still runs after `ms`.
  bool wait_ms(uint32_t ms) const;
  // When it ended, in the system's 100-ns ticks; nothing while it runs.
  std::optional<uint64_t> exit_time() const;

private:
  explicit ProcessWatch(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace mirvel::service::testing

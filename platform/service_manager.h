#pragma once
// The service manager, shaped like the Windows Service Control Manager: a database of services,
// their registration, start, query, control and deletion on the manager's side, and the dispatcher,
// control handler and status reports on the service's side.
//
// Every failed call gives the chain "IO error in winapi call" / "<message> (os error N)" with a
// Win32 error code, as the Windows calls do. The Linux backend keeps the database in files under
// the machine folder of the Env's paths; only root may create, change, start, stop or delete a
// service, anyone may query. The Windows backend is the system's manager, and the message its
// own. Both sides are facilities of the Env (service_manager(), service_control()). Safe from
// several threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mirvel::platform {

namespace scm {

// The Win32 values under names of our own: the SDK's names are macros.

// Manager access rights.
inline constexpr uint32_t kManagerConnect = 0x1;
inline constexpr uint32_t kManagerCreateService = 0x2;

// Service access rights.
inline constexpr uint32_t kServiceQueryConfig = 0x1;
inline constexpr uint32_t kServiceChangeConfig = 0x2;
inline constexpr uint32_t kServiceQueryStatus = 0x4;
inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr uint32_t kServiceStop = 0x20;
inline constexpr uint32_t kServicePauseContinue = 0x40;
inline constexpr uint32_t kServiceInterrogate = 0x80;
inline constexpr uint32_t kServiceDelete = 0x10000;

inline constexpr uint32_t kOwnProcessType = 0x10;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kDemandStart = 3;
inline constexpr uint32_t kErrorControlNormal = 1;

// Service states.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;

// Accepted controls.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptPauseContinue = 0x2;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// Control codes.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// Win32 result codes the manager gives.
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInvalidServiceControl = 1052;
inline constexpr uint32_t kServiceRequestTimeout = 1053;
inline constexpr uint32_t kServiceAlreadyRunning = 1056;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kServiceNotActive = 1062;
inline constexpr uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kServiceMarkedForDelete = 1072;
inline constexpr uint32_t kServiceExists = 1073;
// The exit code of a service that names its own failure in the service-specific exit code.
inline constexpr uint32_t kServiceSpecificError = 1066;

}  // namespace scm

// The chain a failed manager call gives for a Win32 code.
Error winapi_error(uint32_t code);

// A service's registration. For a change, absent fields keep what the service has.
struct ServiceRegistration {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<uint32_t> service_type;
  std::optional<uint32_t> start_type;
  std::optional<uint32_t> error_control;
  // The command line: the program path, quoted by Windows rules where needed, and its arguments.
  std::optional<std::string> binary_path;
};

// SERVICE_STATUS_PROCESS, as far as anyone reads it.
struct ServiceStatusProcess {
  uint32_t service_type = scm::kOwnProcessType;
  uint32_t current_state = scm::kStateStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;  // read when win32_exit_code is kServiceSpecificError
  uint32_t process_id = 0;
};

struct ManagerHandle {
  uint32_t access = 0;
};

struct ServiceHandle {
  std::string name;
  uint32_t access = 0;
};

// The manager's side. Each call is one Windows call of the same name.
class ServiceManager {
public:
  virtual ~ServiceManager() = default;
  virtual Result<ManagerHandle> open_manager(uint32_t access) = 0;                 // OpenSCManagerW
  virtual Result<ServiceHandle> open_service(const ManagerHandle& manager, std::string_view name,
                                             uint32_t access) = 0;                 // OpenServiceW
  virtual Result<ServiceHandle> create_service(const ManagerHandle& manager,
                                               const ServiceRegistration& registration,
                                               uint32_t access) = 0;               // CreateServiceW
  virtual Status change_config(const ServiceHandle& service,
                               const ServiceRegistration& registration) = 0;       // ChangeServiceConfigW
  virtual Status set_description(const ServiceHandle& service,
                                 std::string_view description) = 0;               // ChangeServiceConfig2W
  virtual Result<ServiceStatusProcess> query_status(const ServiceHandle& service) = 0;  // QueryServiceStatusEx
  virtual Status start_service(const ServiceHandle& service) = 0;                  // StartServiceW
  virtual Result<ServiceStatusProcess> control_service(const ServiceHandle& service,
                                                       uint32_t control) = 0;      // ControlService
  virtual Status delete_service(const ServiceHandle& service) = 0;                 // DeleteService
};

using ServiceMainFn = std::function<void()>;
using ControlHandlerFn = std::function<uint32_t(uint32_t control)>;

struct StatusHandle {
  std::string name;
};

// The service's side: one dispatcher per process.
class ServiceControl {
public:
  virtual ~ServiceControl() = default;

  // StartServiceCtrlDispatcherW for a one-entry table: runs `service_main` on a thread of its
  // own and delivers controls on the calling thread; returns once the service reported
  // SERVICE_STOPPED or `service_main` returned. Fails with 1063 when the process was not
  // started by the manager.
  virtual Status start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) = 0;

  // RegisterServiceCtrlHandlerExW. Fails with 1060 outside a running dispatcher of that name.
  virtual Result<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandlerFn handler) = 0;

  // SetServiceStatus. A stopped service's exit codes stay in its status until it starts again.
  virtual Status set_service_status(const StatusHandle& handle, uint32_t state, uint32_t controls_accepted,
                                    uint32_t exit_code, uint32_t service_specific_exit_code = 0) = 0;

  // Whether what a service started by this manager writes to standard error is kept somewhere
  // a person can read it. Windows' manager gives a service no standard error at all; the Linux
  // stand-in appends it to the service's log.
  virtual bool keeps_service_stderr() const = 0;
};

// How long ControlService waits for the handler's answer, as the Windows manager does.
inline constexpr std::chrono::milliseconds kControlTimeout{30'000};

}  // namespace mirvel::platform

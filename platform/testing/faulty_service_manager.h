#pragma once
// Both sides of the service manager failing by a FaultPlan, in front of other ones; a failing
// call goes nowhere and changes nothing there. Facility "service_manager" for the manager's
// side, "service_control" for the service's; each operation is the call's name (open_manager,
// open_service, create_service, change_config, set_description, query_status, start_service,
// control_service, delete_service; start_service_ctrl_dispatcher,
// register_service_ctrl_handler, set_service_status), the subject the service's name (none for
// open_manager). A failure answers the chain of winapi_error() for the fault's status, by
// default kAccessDenied, or the fault's message when it has one. Thread-safe.

#include "platform/service_manager.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kServiceManagerFacility[] = "service_manager";
inline constexpr char kServiceControlFacility[] = "service_control";

// What a failing call of either side answers.
Error service_manager_fault(const Fault& fault);

class FaultyServiceManager : public ServiceManager {
public:
  FaultyServiceManager(ServiceManager& target, FaultPlan& plan)
      : target_(target), gate_(plan, kServiceManagerFacility, &service_manager_fault) {}

  Result<ManagerHandle> open_manager(uint32_t access) override;
  Result<ServiceHandle> open_service(const ManagerHandle& manager, std::string_view name, uint32_t access) override;
  Result<ServiceHandle> create_service(const ManagerHandle& manager, const ServiceRegistration& registration,
                                       uint32_t access) override;
  Status change_config(const ServiceHandle& service, const ServiceRegistration& registration) override;
  Status set_description(const ServiceHandle& service, std::string_view description) override;
  Result<ServiceStatusProcess> query_status(const ServiceHandle& service) override;
  Status start_service(const ServiceHandle& service) override;
  Result<ServiceStatusProcess> control_service(const ServiceHandle& service, uint32_t control) override;
  Status delete_service(const ServiceHandle& service) override;

private:
  ServiceManager& target_;
  FaultGate gate_;
};

class FaultyServiceControl : public ServiceControl {
public:
  FaultyServiceControl(ServiceControl& target, FaultPlan& plan)
      : target_(target), gate_(plan, kServiceControlFacility, &service_manager_fault) {}

  Status start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) override;
  Result<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandlerFn handler) override;
  Status set_service_status(const StatusHandle& handle, uint32_t state, uint32_t controls_accepted,
                            uint32_t exit_code, uint32_t service_specific_exit_code) override;
  bool keeps_service_stderr() const override { return target_.keeps_service_stderr(); }

private:
  ServiceControl& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing

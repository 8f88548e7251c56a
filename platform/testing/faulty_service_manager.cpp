/*
 * Puts a fault check in front of each call to a service manager or to the service's own side. Each
 * method hands its gate the operation's name, a subject for the rules to match and a lambda that
 * makes the real call, so the arguments reach the target only when that lambda runs. Errors for
 * both classes come from service_manager_fault, which their constructors give to the gate.
 */
#include "platform/testing/faulty_service_manager.h"

#include <utility>

namespace mirvel::platform::testing {

// The message wins: a fault with both a message and a status answers the message alone, and the
// status is dropped. With neither, the answer is winapi_error(scm::kAccessDenied).
Error service_manager_fault(const Fault& fault) {
  if (!fault.message.empty()) return Error(fault.message);
  return winapi_error(fault.status_or(scm::kAccessDenied));
}

Result<ManagerHandle> FaultyServiceManager::open_manager(uint32_t access) {
  return gate_("open_manager", {}, [&] { return target_.open_manager(access); });
}

// The subject is the name as the caller passed it, not one read back from the target.
Result<ServiceHandle> FaultyServiceManager::open_service(const ManagerHandle& manager, std::string_view name,
                                                         uint32_t access) {
  return gate_("open_service", name, [&] { return target_.open_service(manager, name, access); });
}

// No handle exists yet, so the subject comes from the registration.
Result<ServiceHandle> FaultyServiceManager::create_service(const ManagerHandle& manager,
                                                           const ServiceRegistration& registration, uint32_t access) {
  return gate_("create_service", registration.name,
               [&] { return target_.create_service(manager, registration, access); });
}

// The subject is the handle's name; registration.name plays no part in choosing the rule, even
// where the two differ.
Status FaultyServiceManager::change_config(const ServiceHandle& service, const ServiceRegistration& registration) {
  return gate_("change_config", service.name, [&] { return target_.change_config(service, registration); });
}

Status FaultyServiceManager::set_description(const ServiceHandle& service, std::string_view description) {
  return gate_("set_description", service.name, [&] { return target_.set_description(service, description); });
}

Result<ServiceStatusProcess> FaultyServiceManager::query_status(const ServiceHandle& service) {
  return gate_("query_status", service.name, [&] { return target_.query_status(service); });
}

Status FaultyServiceManager::start_service(const ServiceHandle& service) {
  return gate_("start_service", service.name, [&] { return target_.start_service(service); });
}

// The control code is not part of the operation or the subject, so a rule here cannot tell one
// control from another.
Result<ServiceStatusProcess> FaultyServiceManager::control_service(const ServiceHandle& service, uint32_t control) {
  return gate_("control_service", service.name, [&] { return target_.control_service(service, control); });
}

Status FaultyServiceManager::delete_service(const ServiceHandle& service) {
  return gate_("delete_service", service.name, [&] { return target_.delete_service(service); });
}

// The move sits inside the lambda, so service_main leaves the parameter only when the call goes
// through. The lambda is good for one run: a second would pass on a moved-from function.
Status FaultyServiceControl::start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) {
  return gate_("start_service_ctrl_dispatcher", name,
               [&] { return target_.start_service_ctrl_dispatcher(name, std::move(service_main)); });
}

// As with the dispatcher, the handler is moved only when the target is really called.
Result<StatusHandle> FaultyServiceControl::register_service_ctrl_handler(std::string_view name,
                                                                         ControlHandlerFn handler) {
  return gate_("register_service_ctrl_handler", name,
               [&] { return target_.register_service_ctrl_handler(name, std::move(handler)); });
}

Status FaultyServiceControl::set_service_status(const StatusHandle& handle, uint32_t state, uint32_t controls_accepted,
                                                uint32_t exit_code, uint32_t service_specific_exit_code) {
  return gate_("set_service_status", handle.name, [&] {
    return target_.set_service_status(handle, state, controls_accepted, exit_code, service_specific_exit_code);
  });
}

}  // namespace mirvel::platform::testing

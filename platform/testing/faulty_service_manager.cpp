#include "platform/testing/faulty_service_manager.h"

#include <optional>
#include <utility>

namespace mirvel::platform::testing {

namespace {

std::optional<Error> fails(FaultPlan& plan, std::string_view facility, std::string_view operation,
                           std::string_view subject) {
  std::optional<Fault> f = plan.check(facility, operation, subject);
  if (!f) return std::nullopt;
  if (!f->message.empty()) return Error(f->message);
  return winapi_error(f->status_or(scm::kAccessDenied));
}

std::optional<Error> manager_fails(FaultPlan& plan, std::string_view operation, std::string_view subject = {}) {
  return fails(plan, kServiceManagerFacility, operation, subject);
}

}  // namespace

Result<ManagerHandle> FaultyServiceManager::open_manager(uint32_t access) {
  if (auto e = manager_fails(plan_, "open_manager")) return std::move(*e);
  return target_.open_manager(access);
}

Result<ServiceHandle> FaultyServiceManager::open_service(const ManagerHandle& manager, std::string_view name,
                                                         uint32_t access) {
  if (auto e = manager_fails(plan_, "open_service", name)) return std::move(*e);
  return target_.open_service(manager, name, access);
}

Result<ServiceHandle> FaultyServiceManager::create_service(const ManagerHandle& manager,
                                                           const ServiceRegistration& registration, uint32_t access) {
  if (auto e = manager_fails(plan_, "create_service", registration.name)) return std::move(*e);
  return target_.create_service(manager, registration, access);
}

Status FaultyServiceManager::change_config(const ServiceHandle& service, const ServiceRegistration& registration) {
  if (auto e = manager_fails(plan_, "change_config", service.name)) return std::move(*e);
  return target_.change_config(service, registration);
}

Status FaultyServiceManager::set_description(const ServiceHandle& service, std::string_view description) {
  if (auto e = manager_fails(plan_, "set_description", service.name)) return std::move(*e);
  return target_.set_description(service, description);
}

Result<ServiceStatusProcess> FaultyServiceManager::query_status(const ServiceHandle& service) {
  if (auto e = manager_fails(plan_, "query_status", service.name)) return std::move(*e);
  return target_.query_status(service);
}

Status FaultyServiceManager::start_service(const ServiceHandle& service) {
  if (auto e = manager_fails(plan_, "start_service", service.name)) return std::move(*e);
  return target_.start_service(service);
}

Result<ServiceStatusProcess> FaultyServiceManager::control_service(const ServiceHandle& service, uint32_t control) {
  if (auto e = manager_fails(plan_, "control_service", service.name)) return std::move(*e);
  return target_.control_service(service, control);
}

Status FaultyServiceManager::delete_service(const ServiceHandle& service) {
  if (auto e = manager_fails(plan_, "delete_service", service.name)) return std::move(*e);
  return target_.delete_service(service);
}

Status FaultyServiceControl::start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) {
  if (auto e = fails(plan_, kServiceControlFacility, "start_service_ctrl_dispatcher", name)) return std::move(*e);
  return target_.start_service_ctrl_dispatcher(name, std::move(service_main));
}

Result<StatusHandle> FaultyServiceControl::register_service_ctrl_handler(std::string_view name,
                                                                         ControlHandlerFn handler) {
  if (auto e = fails(plan_, kServiceControlFacility, "register_service_ctrl_handler", name)) return std::move(*e);
  return target_.register_service_ctrl_handler(name, std::move(handler));
}

Status FaultyServiceControl::set_service_status(const StatusHandle& handle, uint32_t state, uint32_t controls_accepted,
                                                uint32_t exit_code, uint32_t service_specific_exit_code) {
  if (auto e = fails(plan_, kServiceControlFacility, "set_service_status", handle.name)) return std::move(*e);
  return target_.set_service_status(handle, state, controls_accepted, exit_code, service_specific_exit_code);
}

}  // namespace mirvel::platform::testing

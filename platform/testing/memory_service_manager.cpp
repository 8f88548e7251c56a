/*
 * Services live in a map by name, and the handles given out carry just a name and the access asked
 * for, so each call finds its entry anew under the mutex. Starting and controlling run the
 * service's body, a pair of functions a test may set, on a copy of the status with the mutex
 * released, and then store the result. Deletion has two steps: a mark, then removal once the
 * service is seen stopped. Successful opens and changes go to two separate logs.
 */
#include "platform/testing/memory_service_manager.h"

#include "platform/service_name.h"

namespace mirvel::platform::testing {

using namespace scm;

namespace {

// Asking for any one of these rights in open_service takes an administrator.
constexpr uint32_t kChanges = kServiceChangeConfig | kServiceStart | kServiceStop | kServicePauseContinue | kServiceDelete;
constexpr uint32_t kBadName = 123;
constexpr uint32_t kFileNotFound = 2;

// Goes straight from pending to running and leaves the process id that start_service put into the
// status.
Status default_start(ServiceStatusProcess& status) {
  status.current_state = kStateRunning;
  status.controls_accepted = kAcceptStop | kAcceptShutdown;
  return ok_status();
}

uint32_t default_control(uint32_t control, ServiceStatusProcess& status) {
  if (control == kControlStop || control == kControlShutdown) {
    // The whole status is reset, so the process id and the accepted controls go with the state.
    status = ServiceStatusProcess{};
    return kNoError;
  }
  return control == kControlInterrogate ? kNoError : kCallNotImplemented;
}

// Fills in what a registration leaves out, so that a stored service has these fields set: with no
// display name, "abc" is shown as "abc". The binary path is copied as it is and may be absent.
ServiceRegistration stored(const ServiceRegistration& r) {
  ServiceRegistration s = r;
  s.display_name = r.display_name.value_or(r.name);
  s.service_type = r.service_type.value_or(kOwnProcessType);
  s.start_type = r.start_type.value_or(kDemandStart);
  s.error_control = r.error_control.value_or(kErrorControlNormal);
  return s;
}

}  // namespace

// The caller must hold mu_. The pointer is good until the entry is erased, so it must not be used
// after finish_delete_if_stopped().
MemoryServiceManager::Entry* MemoryServiceManager::find(std::string_view name) {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

// Takes no lock: it is called with mu_ already held.
void MemoryServiceManager::record(std::string event) { events_.push_back(std::move(event)); }

// A marked service that still runs stays. Stopping it does not call this; the entry goes at the
// next open, create or status query of that name.
void MemoryServiceManager::finish_delete_if_stopped(const std::string& name) {
  Entry* e = find(name);
  if (e && e->service.marked_for_delete && e->service.status.current_state == kStateStopped) services_.erase(name);
}

Result<ManagerHandle> MemoryServiceManager::open_manager(uint32_t access) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the right to create needs an administrator; other access is granted as asked.
  if ((access & kManagerCreateService) && !administrator_) return winapi_error(kAccessDenied);
  opens_.push_back("manager " + std::to_string(access));
  return ManagerHandle{access};
}

Result<ServiceHandle> MemoryServiceManager::open_service(const ManagerHandle&, std::string_view name, uint32_t access) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!valid_service_name(name)) return winapi_error(kBadName);
  // Done before the lookup, so a service that was marked and has stopped since is reported as
  // missing. One that still runs can be opened.
  finish_delete_if_stopped(std::string(name));
  if (!find(name)) return winapi_error(kServiceDoesNotExist);
  // Comes after the lookup: without administrator rights, a missing service is still reported as
  // missing.
  if ((access & kChanges) && !administrator_) return winapi_error(kAccessDenied);
  opens_.push_back("service " + std::string(name) + " " + std::to_string(access));
  return ServiceHandle{std::string(name), access};
}

Result<ServiceHandle> MemoryServiceManager::create_service(const ManagerHandle& manager,
                                                           const ServiceRegistration& registration, uint32_t access) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both the handle and the current setting count, so a manager opened earlier stops creating
  // after set_administrator(false).
  if (!(manager.access & kManagerCreateService) || !administrator_) return winapi_error(kAccessDenied);
  if (!valid_service_name(registration.name) || !registration.binary_path) return winapi_error(kBadName);
  finish_delete_if_stopped(registration.name);
  if (Entry* e = find(registration.name)) {
    // A marked entry found here is not stopped, so its name stays taken until it is.
    return winapi_error(e->service.marked_for_delete ? kServiceMarkedForDelete : kServiceExists);
  }
  Entry& e = services_[registration.name];
  e.service.registration = stored(registration);
  if (auto b = bodies_.find(registration.name); b != bodies_.end()) e.body = b->second;
  record("create " + registration.name);
  // Creating also opens the service, so it appears in both logs.
  opens_.push_back("service " + registration.name + " " + std::to_string(access));
  return ServiceHandle{registration.name, access};
}

Status MemoryServiceManager::change_config(const ServiceHandle& service, const ServiceRegistration& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!(service.access & kServiceChangeConfig)) return winapi_error(kAccessDenied);
  Entry* e = find(service.name);
  if (!e) return winapi_error(kServiceDoesNotExist);
  if (e->service.marked_for_delete) return winapi_error(kServiceMarkedForDelete);
  ServiceRegistration& s = e->service.registration;
  // An absent field means no change: with only start_type given, the other four keep their values.
  // The name cannot be changed here.
  if (r.display_name) s.display_name = r.display_name;
  if (r.service_type) s.service_type = r.service_type;
  if (r.start_type) s.start_type = r.start_type;
  if (r.error_control) s.error_control = r.error_control;
  if (r.binary_path) s.binary_path = r.binary_path;
  record("change " + service.name);
  return ok_status();
}

Status MemoryServiceManager::set_description(const ServiceHandle& service, std::string_view description) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!(service.access & kServiceChangeConfig)) return winapi_error(kAccessDenied);
  Entry* e = find(service.name);
  if (!e) return winapi_error(kServiceDoesNotExist);
  e->service.description = std::string(description);
  record("describe " + service.name + " " + std::string(description));
  return ok_status();
}

Result<ServiceStatusProcess> MemoryServiceManager::query_status(const ServiceHandle& service) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!(service.access & kServiceQueryStatus)) return winapi_error(kAccessDenied);
  Entry* e = find(service.name);
  // Copied first, because the next step may erase the entry. A marked service that has stopped
  // thus reports its last status once more and is then gone. For a missing service the answer is a
  // default status, not an error.
  ServiceStatusProcess s = e ? e->service.status : ServiceStatusProcess{};
  if (s.current_state == kStateStopped) finish_delete_if_stopped(service.name);
  return s;
}

Status MemoryServiceManager::start_service(const ServiceHandle& service) {
  std::function<Status(ServiceStatusProcess&)> start;
  ServiceStatusProcess status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!(service.access & kServiceStart)) return winapi_error(kAccessDenied);
    Entry* e = find(service.name);
    if (!e) return winapi_error(kServiceDoesNotExist);
    if (e->service.marked_for_delete) return winapi_error(kServiceMarkedForDelete);
    if (e->service.status.current_state != kStateStopped) return winapi_error(kServiceAlreadyRunning);
    // An absent, empty or blank path counts as no program: " \t " holds nothing but blanks, so the
    // start fails before an event is recorded.
    if (e->service.registration.binary_path.value_or("").find_first_not_of(" \t") == std::string::npos) {
      return winapi_error(kFileNotFound);
    }
    record("start " + service.name);
    start = e->body.start ? e->body.start : default_start;
    status.current_state = kStateStartPending;
    // Each start that gets this far uses a new process id, even if the body then fails.
    status.process_id = ++next_pid_;
  }
  // The lock is released so that the body may call this manager. It gets the pending status and
  // changes it to the outcome.
  Status started = start(status);
  std::lock_guard<std::mutex> lock(mu_);
  // A failed start leaves the stored status as it was; its "start" event stays in the log.
  if (!started) return started;
  // Looked up again, since the entry may have been erased while the lock was free.
  if (Entry* e = find(service.name)) e->service.status = status;
  return ok_status();
}

Result<ServiceStatusProcess> MemoryServiceManager::control_service(const ServiceHandle& service, uint32_t control) {
  std::function<uint32_t(uint32_t, ServiceStatusProcess&)> handler;
  ServiceStatusProcess status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Codes other than stop and interrogate need the pause and continue right, which is tested
    // before the code itself. Code 0 without that right is thus answered with kAccessDenied, and
    // with it kInvalidParameter.
    uint32_t needed = control == kControlStop          ? kServiceStop
                      : control == kControlInterrogate ? kServiceInterrogate
                                                       : kServicePauseContinue;
    if (!(service.access & needed)) return winapi_error(kAccessDenied);
    if (control == kControlShutdown || control == 0) return winapi_error(kInvalidParameter);
    Entry* e = find(service.name);
    if (!e || e->service.status.current_state == kStateStopped) return winapi_error(kServiceNotActive);
    status = e->service.status;
    // Interrogate needs no consent from the service. Stop, pause and continue need their bit in
    // controls_accepted, and any other code ends in kInvalidServiceControl without reaching the
    // handler.
    bool accepted = control == kControlInterrogate ||
                    (control == kControlStop && (status.controls_accepted & kAcceptStop)) ||
                    ((control == kControlPause || control == kControlContinue) &&
                     (status.controls_accepted & kAcceptPauseContinue));
    if (!accepted) return winapi_error(kInvalidServiceControl);
    record("control " + service.name + " " + std::to_string(control));
    // A copy, so that set_body() can replace the body while this handler runs.
    handler = e->body.control ? e->body.control : default_control;
  }
  uint32_t answer = handler(control, status);
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = find(service.name);
  // Stored even when the handler answers with an error, so what it changed in the status remains.
  if (e) e->service.status = status;
  if (answer != kNoError) return winapi_error(answer);
  return status;
}

Status MemoryServiceManager::delete_service(const ServiceHandle& service) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!(service.access & kServiceDelete)) return winapi_error(kAccessDenied);
  Entry* e = find(service.name);
  if (!e) return winapi_error(kServiceDoesNotExist);
  if (e->service.marked_for_delete) return winapi_error(kServiceMarkedForDelete);
  e->service.marked_for_delete = true;
  record("delete " + service.name);
  // A stopped service goes at once. A running one keeps its entry, and a second delete answers
  // kServiceMarkedForDelete.
  finish_delete_if_stopped(service.name);
  return ok_status();
}

void MemoryServiceManager::set_administrator(bool administrator) {
  std::lock_guard<std::mutex> lock(mu_);
  // Service handles already open keep their access, since changing, starting and deleting look
  // only at the handle.
  administrator_ = administrator;
}

void MemoryServiceManager::set_body(std::string_view name, Body body) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied here before the move below empties it. The entry in bodies_ serves services created or
  // installed under this name later.
  if (Entry* e = find(name)) e->body = body;
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

void MemoryServiceManager::install(const ServiceRegistration& registration) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = services_[registration.name];
  // Replaces a service of the same name completely, with its status, description and deletion
  // mark. No rights are checked and nothing is logged.
  e = Entry{};
  e.service.registration = stored(registration);
  if (auto b = bodies_.find(registration.name); b != bodies_.end()) e.body = b->second;
}

void MemoryServiceManager::set_status(std::string_view name, const ServiceStatusProcess& status) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown name is ignored. Setting a marked service to stopped does not remove it yet.
  if (Entry* e = find(name)) e->service.status = status;
}

std::optional<MemoryServiceManager::Service> MemoryServiceManager::service(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  // A copy that later calls do not change. A service marked for deletion is still found here until
  // its entry is erased.
  return it->second.service;
}

std::vector<std::string> MemoryServiceManager::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<std::string> MemoryServiceManager::opens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opens_;
}

void MemoryServiceManager::clear_events() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

}  // namespace mirvel::platform::testing

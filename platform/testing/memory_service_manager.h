#pragma once
// A service manager in memory for tests, answering as the system's does (the same Win32 codes,
// a service deleted while it runs is only marked and goes once it has stopped). No program is
// started: a started service runs a body the test gives, or the default one, which reports
// running and accepts stop and shutdown, and stops on either. The test may also set a service's
// status at any time. It records every create, change, description, start, control and delete
// that the manager accepted (a start and a control once they reach the service's body).
//
// Thread-safe. A body is called outside the manager's lock, on the caller's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace mirvel::platform::testing {

class MemoryServiceManager : public ServiceManager {
public:
  // What a service does in place of its program.
  struct Body {
    // At start_service: sets the status the service reaches (it comes in start pending, with a
    // process id of its own) or fails the start with the error given. Empty: running, accepting
    // stop and shutdown.
    std::function<Status(ServiceStatusProcess& status)> start;
    // A control the manager delivers, with the service's status to change; answers the
    // handler's code. Empty: stop and shutdown stop the service, interrogate answers no error,
    // anything else kCallNotImplemented.
    std::function<uint32_t(uint32_t control, ServiceStatusProcess& status)> control;
  };

  // What the manager holds about a service.
  struct Service {
    ServiceRegistration registration;  // every field filled in, as the manager stores it
    std::string description;
    bool marked_for_delete = false;
    ServiceStatusProcess status;
  };

  Result<ManagerHandle> open_manager(uint32_t access) override;
  Result<ServiceHandle> open_service(const ManagerHandle& manager, std::string_view name, uint32_t access) override;
  // Records "create {name}".
  Result<ServiceHandle> create_service(const ManagerHandle& manager, const ServiceRegistration& registration,
                                       uint32_t access) override;
  // Records "change {name}".
  Status change_config(const ServiceHandle& service, const ServiceRegistration& registration) override;
  // Records "describe {name} {description}".
  Status set_description(const ServiceHandle& service, std::string_view description) override;
  Result<ServiceStatusProcess> query_status(const ServiceHandle& service) override;
  // Records "start {name}", also when the body fails the start.
  Status start_service(const ServiceHandle& service) override;
  // Records "control {name} {code}" for a control that reaches the service.
  Result<ServiceStatusProcess> control_service(const ServiceHandle& service, uint32_t control) override;
  // Records "delete {name}".
  Status delete_service(const ServiceHandle& service) override;

  // Without administrator rights, creating, changing, starting, stopping and deleting are
  // refused with kAccessDenied, as the system refuses them to other users. On by default.
  void set_administrator(bool administrator);

  // The body of a service, for its next starts.
  void set_body(std::string_view name, Body body);

  // Makes a service exist as create_service would, without recording anything.
  void install(const ServiceRegistration& registration);
  // Sets a service's status as its program would report it; nothing for a service not there.
  void set_status(std::string_view name, const ServiceStatusProcess& status);

  std::optional<Service> service(std::string_view name) const;

  // Events, oldest first.
  std::vector<std::string> events() const;
  // Every successful open, oldest first: "manager {access}", "service {name} {access}" (a
  // create's handle too), so a test sees the rights a caller asks for.
  std::vector<std::string> opens() const;
  void clear_events();

private:
  struct Entry {
    Service service;
    Body body;
  };
  // Removes a service marked for delete once it has stopped. Under mu_.
  void finish_delete_if_stopped(const std::string& name);
  Entry* find(std::string_view name);
  void record(std::string event);

  mutable std::mutex mu_;
  bool administrator_ = true;
  std::map<std::string, Entry, std::less<>> services_;
  std::map<std::string, Body, std::less<>> bodies_;  // given before the service exists
  std::vector<std::string> events_;
  std::vector<std::string> opens_;
  uint32_t next_pid_ = 4000;
};

}  // namespace mirvel::platform::testing

#include <cstdio>
#include <cstdlib>

#include "platform/backend_windows.h"
#include "platform/env.h"

namespace mirvel::platform {

namespace {

// The facilities whose Windows backend is still to come end the program at their first use
// with a line that names them, so no test can pass on a stand-in; nothing links a program on
// this backend yet.
[[noreturn]] void not_built(const char* facility) {
  std::fprintf(stderr, "the Windows backend has no %s yet\n", facility);
  std::abort();
}

class WindowsEnv : public Env {
public:
  explicit WindowsEnv(const ProcessEnvironment& environment)
      : environment_(environment),
        paths_(windows_backend::make_paths(environment_)),
        registry_(windows_backend::make_registry(*paths_, environment_)),
        data_protection_(windows_backend::make_data_protection()),
        clock_(windows_backend::make_clock()),
        network_(windows_backend::make_network()),
        service_manager_(windows_backend::make_service_manager()),
        service_control_(windows_backend::make_service_control()) {}

  Registry& registry() override { return *registry_; }
  DataProtection& data_protection() override { return *data_protection_; }
  const Paths& paths() override { return *paths_; }
  Files& files() override { not_built("files"); }
  Pipes& pipes() override { not_built("pipes"); }
  Processes& processes() override { not_built("processes"); }
  Clock& clock() override { return *clock_; }
  Network& network() override { return *network_; }
  ServiceManager& service_manager() override { return *service_manager_; }
  ServiceControl& service_control() override { return *service_control_; }
  UserSession& user_session() override { not_built("user session"); }

private:
  const ProcessEnvironment environment_;  // as read at the entry, for the facilities that pass some of it on
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DataProtection> data_protection_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<ServiceManager> service_manager_;
  std::unique_ptr<ServiceControl> service_control_;
};

}  // namespace

std::unique_ptr<Env> make_system_env(const ProcessEnvironment& environment) {
  return std::make_unique<WindowsEnv>(environment);
}

}  // namespace mirvel::platform

/*
 * Assembles the Windows facilities into one Env that owns them. Only the registry and the files
 * are made from the paths; the registry and the user session also take the process environment.
 * HTTPS comes from the caller, so the choice of having it is made outside the class. The accessors
 * return references that end with the Env.
 */
#include "platform/backend_windows.h"
#include "platform/env.h"

namespace mirvel::platform {

namespace {

class WindowsEnv : public Env {
public:
  // Initializers run in the order the members are declared, whatever order is written here, so
  // keep the two lists alike. The factories see the member copy of the environment, which lives as
  // long as they need it within this object.
  WindowsEnv(const ProcessEnvironment& environment, std::unique_ptr<Https> https)
      : environment_(environment),
        paths_(windows_backend::make_paths(environment_)),
        registry_(windows_backend::make_registry(*paths_, environment_)),
        data_protection_(windows_backend::make_data_protection()),
        clock_(windows_backend::make_clock()),
        network_(windows_backend::make_network()),
        https_(std::move(https)),
        processes_(windows_backend::make_processes()),
        user_session_(windows_backend::make_user_session(environment_)),
        files_(windows_backend::make_files(*paths_)),
        pipes_(windows_backend::make_pipes()),
        service_manager_(windows_backend::make_service_manager()),
        service_control_(windows_backend::make_service_control()) {}

  Registry& registry() override { return *registry_; }
  DataProtection& data_protection() override { return *data_protection_; }
  const Paths& paths() override { return *paths_; }
  Files& files() override { return *files_; }
  Pipes& pipes() override { return *pipes_; }
  Processes& processes() override { return *processes_; }
  Clock& clock() override { return *clock_; }
  Network& network() override { return *network_; }
  Https& https() override { return *https_; }
  ServiceManager& service_manager() override { return *service_manager_; }
  ServiceControl& service_control() override { return *service_control_; }
  UserSession& user_session() override { return *user_session_; }

private:
  const ProcessEnvironment environment_;  // as read at the entry, for the facilities that pass some of it on
  // Must stay below environment_ and above registry_ and files_, whose factories dereference it
  // during construction.
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DataProtection> data_protection_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<Https> https_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<UserSession> user_session_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Pipes> pipes_;
  std::unique_ptr<ServiceManager> service_manager_;
  std::unique_ptr<ServiceControl> service_control_;
};

}  // namespace

// Takes ownership of `https`; https() dereferences it, so it must not be null when that is called.
std::unique_ptr<Env> windows_backend::make_env(const ProcessEnvironment& environment, std::unique_ptr<Https> https) {
  return std::make_unique<WindowsEnv>(environment, std::move(https));
}

// The other facilities are the same as with HTTPS; only the object behind https() differs.
std::unique_ptr<Env> make_system_env_without_https(const ProcessEnvironment& environment) {
  return windows_backend::make_env(environment, make_no_https());
}

}  // namespace mirvel::platform

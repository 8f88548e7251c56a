/*
 * Builds the Linux facilities once, while the Env is constructed, and hands out references to them
 * that last as long as the Env does. The paths come first, from the process environment, and the
 * other facilities are built on them.
 */
#include "platform/env.h"

#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

class LinuxEnv : public Env {
public:
  explicit LinuxEnv(const ProcessEnvironment& environment)
      : environment_(environment), paths_(linux_backend::make_paths(environment)), registry_(linux_backend::make_registry(*paths_)),
        data_protection_(linux_backend::make_data_protection(*paths_)) {}
  Registry& registry() override { return *registry_; }
  DataProtection& data_protection() override { return *data_protection_; }
  Files& files() override { return *files_; }

  const Paths& paths() override { return *paths_; }

private:
  // Members are initialised in the order they are declared, across all the private sections, and
  // destroyed in reverse. environment_ and paths_ have to stay ahead of the rest: the initialisers
  // below dereference paths_, which would not be constructed yet if it were declared after them.
  const ProcessEnvironment environment_;  // as read at the entry, for the facilities that pass some of it on
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DataProtection> data_protection_;
  std::unique_ptr<Files> files_ = linux_backend::make_files(*paths_);

public:
  ServiceManager& service_manager() override { return *service_manager_; }
  ServiceControl& service_control() override { return *service_control_; }

private:
  std::unique_ptr<ServiceManager> service_manager_ = linux_backend::make_service_manager(*paths_, environment_);
  std::unique_ptr<ServiceControl> service_control_ = linux_backend::make_service_control(*paths_, environment_);

public:
  UserSession& user_session() override { return *user_session_; }

private:
  std::unique_ptr<UserSession> user_session_ = linux_backend::make_user_session(*paths_, environment_);
};

}  // namespace

std::unique_ptr<Env> make_system_env(const ProcessEnvironment& environment) {
  return std::make_unique<LinuxEnv>(environment);
}

}  // namespace mirvel::platform

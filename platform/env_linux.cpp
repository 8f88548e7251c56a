/*
 * Assembles the Linux facilities into one Env that owns them. The constructor makes each through a
 * linux_backend factory, except HTTPS, which the caller passes in, so one class serves both with
 * and without it. The accessors return references into the owned objects, valid only while the Env
 * lives. Members are built in declaration order, so the environment copy and the paths must stay
 * ahead of what is made from them.
 */
#include "platform/env.h"

#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

class LinuxEnv : public Env {
public:
  // The factories get the member copy, not the argument, so nothing made here depends on the
  // caller's object outliving the call.
  LinuxEnv(const ProcessEnvironment& environment, std::unique_ptr<Https> https)
      : environment_(environment),
        paths_(linux_backend::make_paths(environment_)),
        registry_(linux_backend::make_registry(*paths_)),
        data_protection_(linux_backend::make_data_protection(*paths_)),
        files_(linux_backend::make_files(*paths_)),
        pipes_(linux_backend::make_pipes()),
        processes_(linux_backend::make_processes(environment_)),
        clock_(linux_backend::make_clock()),
        network_(linux_backend::make_network()),
        https_(std::move(https)),
        service_manager_(linux_backend::make_service_manager(*paths_, environment_)),
        service_control_(linux_backend::make_service_control(*paths_, environment_)),
        user_session_(linux_backend::make_user_session(*paths_, environment_)) {}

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
  // Paths first: the facilities after it keep their files where it says.
  std::unique_ptr<Paths> paths_;
  // Members go in reverse order, so these are destroyed while the paths and the environment copy
  // still exist.
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DataProtection> data_protection_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Pipes> pipes_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<Https> https_;
  std::unique_ptr<ServiceManager> service_manager_;
  std::unique_ptr<ServiceControl> service_control_;
  std::unique_ptr<UserSession> user_session_;
};

}  // namespace

// Takes ownership of `https`, which must hold an object by the time https() dereferences it.
std::unique_ptr<Env> linux_backend::make_env(const ProcessEnvironment& environment, std::unique_ptr<Https> https) {
  return std::make_unique<LinuxEnv>(environment, std::move(https));
}

// Fills the HTTPS slot from make_no_https(), so linux_backend::make_https() is not called on this
// path.
std::unique_ptr<Env> make_system_env_without_https(const ProcessEnvironment& environment) {
  return linux_backend::make_env(environment, make_no_https());
}

}  // namespace mirvel::platform

#include "platform/env.h"

#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

class LinuxEnv : public Env {
public:
  explicit LinuxEnv(const ProcessEnvironment& environment)
      : paths_(linux_backend::make_paths(environment)), registry_(linux_backend::make_registry(*paths_)),
        data_protection_(linux_backend::make_data_protection(*paths_)) {}
  Registry& registry() override { return *registry_; }
  DataProtection& data_protection() override { return *data_protection_; }
  Files& files() override { return *files_; }

  const Paths& paths() override { return *paths_; }

  Pipes& pipes() override { return *pipes_; }
  Clock& clock() override { return *clock_; }

  Network& network() override { return *network_; }

private:
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DataProtection> data_protection_;
  std::unique_ptr<Files> files_ = linux_backend::make_files();

  std::unique_ptr<Pipes> pipes_ = linux_backend::make_pipes();
public:
  Processes& processes() override { return *processes_; }

private:
  std::unique_ptr<Processes> processes_ = linux_backend::make_processes();
  std::unique_ptr<Clock> clock_ = linux_backend::make_clock();

  std::unique_ptr<Network> network_ = linux_backend::make_network();
};

}  // namespace

std::unique_ptr<Env> make_system_env(const ProcessEnvironment& environment) {
  return std::make_unique<LinuxEnv>(environment);
}

}  // namespace mirvel::platform

#include "platform/env.h"

#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

class LinuxEnv : public Env {
public:
  LinuxEnv()
      : registry_(linux_backend::make_registry()), data_protection_(linux_backend::make_data_protection()) {}
  Registry& registry() override { return *registry_; }
  DataProtection& data_protection() override { return *data_protection_; }

private:
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DataProtection> data_protection_;
};

}  // namespace

std::unique_ptr<Env> make_system_env() { return std::make_unique<LinuxEnv>(); }

}  // namespace mirvel::platform

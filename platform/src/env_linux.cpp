#include "platform/env.h"

#include "platform/backend_linux.h"

namespace mirvel::platform {

namespace {

class LinuxEnv : public Env {
public:
  LinuxEnv() : registry_(linux_backend::make_registry()) {}
  Registry& registry() override { return *registry_; }

private:
  std::unique_ptr<Registry> registry_;
};

}  // namespace

std::unique_ptr<Env> make_system_env() { return std::make_unique<LinuxEnv>(); }

}  // namespace mirvel::platform

#pragma once
// The environment of unit tests: this machine's, with the registry, the service manager and the
// user session in memory, and every facility behind the fault injector (FaultEnv: plan(),
// registry_faults(), ...). Its paths point into a scratch root of its own, or follow the process
// environment it is given. Facilities without a fake yet are the system's.

#include <memory>

#include "platform/env.h"
#include "platform/process_environment.h"
#include "platform/testing/fake_user_session.h"
#include "platform/testing/fault_env.h"
#include "platform/testing/memory_registry.h"
#include "platform/testing/memory_service_manager.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform::testing {

namespace detail {

// The system's environment with the fakes in place of its facilities; what the faults wrap.
class FakeSystemEnv : public EnvWrapper {
public:
  explicit FakeSystemEnv(Env& system) : EnvWrapper(system) {}
  Registry& registry() override { return memory_registry; }

  MemoryRegistry memory_registry;

  ServiceManager& service_manager() override { return memory_service_manager; }
  MemoryServiceManager memory_service_manager;

  UserSession& user_session() override { return fake_user_session; }
  FakeUserSession fake_user_session;
};

struct TestEnvBase {
  TestEnvBase(std::unique_ptr<ScratchRoot> own, const ProcessEnvironment& environment)
      : own_scratch(std::move(own)), system(make_system_env(own_scratch ? own_scratch->environment() : environment)) {}
  std::unique_ptr<ScratchRoot> own_scratch;
  std::unique_ptr<Env> system;
  FakeSystemEnv fakes{*system};
};

}  // namespace detail

class TestEnv : private detail::TestEnvBase, public FaultEnv {
public:
  // Over a scratch root of its own, removed with the environment.
  TestEnv() : TestEnvBase(std::make_unique<ScratchRoot>(), ProcessEnvironment()), FaultEnv(fakes) {}
  // Over `environment`, e.g. a ScratchRoot's that the test keeps.
  explicit TestEnv(const ProcessEnvironment& environment) : TestEnvBase(nullptr, environment), FaultEnv(fakes) {}

  // The scratch root of its own; only for an environment made without one given.
  const ScratchRoot& scratch() const { return *own_scratch; }

  MemoryRegistry& memory_registry() { return fakes.memory_registry; }

  MemoryServiceManager& memory_service_manager() { return fakes.memory_service_manager; }

  FakeUserSession& fake_user_session() { return fakes.fake_user_session; }
};

}  // namespace mirvel::platform::testing

#pragma once
// The environment of unit tests: this machine's, with the registry in memory, and every facility
// behind the fault injector (FaultEnv: plan(), registry_faults(), ...). Facilities without a
// fake yet are the system's.

#include <memory>

#include "platform/env.h"
#include "platform/testing/fault_env.h"
#include "platform/testing/memory_registry.h"

namespace mirvel::platform::testing {

namespace detail {

// The system's environment with the fakes in place of its facilities; what the faults wrap.
class FakeSystemEnv : public EnvWrapper {
public:
  explicit FakeSystemEnv(Env& system) : EnvWrapper(system) {}
  Registry& registry() override { return memory_registry; }

  MemoryRegistry memory_registry;
};

struct TestEnvBase {
  std::unique_ptr<Env> system = make_system_env();
  FakeSystemEnv fakes{*system};
};

}  // namespace detail

class TestEnv : private detail::TestEnvBase, public FaultEnv {
public:
  TestEnv() : FaultEnv(fakes) {}

  MemoryRegistry& memory_registry() { return fakes.memory_registry; }
};

}  // namespace mirvel::platform::testing

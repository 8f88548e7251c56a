#pragma once
// The environment of unit tests: this machine's, with the registry and the pipe in memory (the
// pipe the system's when asked for), and every facility behind the fault injector (FaultEnv:
// plan(), registry_faults(), ...). Its paths point into a scratch root of its own, or follow the
// process environment it is given. Facilities without a fake yet are the system's.

#include <memory>

#include "platform/env.h"
#include "platform/process_environment.h"
#include "platform/testing/fault_env.h"
#include "platform/testing/memory_pipes.h"
#include "platform/testing/memory_registry.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform::testing {

// Which pipe a TestEnv has: the in-memory one, or the system's sockets for tests of them.
enum class TestPipes { memory, system };

namespace detail {

// The system's environment with the fakes in place of its facilities; what the faults wrap.
class FakeSystemEnv : public EnvWrapper {
public:
  explicit FakeSystemEnv(Env& system, TestPipes pipes = TestPipes::memory)
      : EnvWrapper(system), system_pipes(pipes == TestPipes::system) {}
  Registry& registry() override { return memory_registry; }

  MemoryRegistry memory_registry;

  Pipes& pipes() override { return system_pipes ? target().pipes() : memory_pipes; }
  bool system_pipes;
  MemoryPipes memory_pipes;
};

struct TestEnvBase {
  TestEnvBase(std::unique_ptr<ScratchRoot> own, const ProcessEnvironment& environment, TestPipes pipes)
      : own_scratch(std::move(own)), system(make_system_env(own_scratch ? own_scratch->environment() : environment)),
        fakes(*system, pipes) {}
  std::unique_ptr<ScratchRoot> own_scratch;
  std::unique_ptr<Env> system;
  FakeSystemEnv fakes;
};

}  // namespace detail

class TestEnv : private detail::TestEnvBase, public FaultEnv {
public:
  // Over a scratch root of its own, removed with the environment.
  explicit TestEnv(TestPipes pipes = TestPipes::memory)
      : TestEnvBase(std::make_unique<ScratchRoot>(), ProcessEnvironment(), pipes), FaultEnv(fakes) {}
  // Over `environment`, e.g. a ScratchRoot's that the test keeps.
  explicit TestEnv(const ProcessEnvironment& environment, TestPipes pipes = TestPipes::memory)
      : TestEnvBase(nullptr, environment, pipes), FaultEnv(fakes) {}

  // The scratch root of its own; only for an environment made without one given.
  const ScratchRoot& scratch() const { return *own_scratch; }

  MemoryRegistry& memory_registry() { return fakes.memory_registry; }

  // The in-memory pipe, also when the environment's pipe is the system's.
  MemoryPipes& memory_pipes() { return fakes.memory_pipes; }
};

}  // namespace mirvel::platform::testing

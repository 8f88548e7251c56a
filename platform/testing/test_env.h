#pragma once
// The environment of unit tests: this machine's, with the registry, the pipe (the system's when
// asked for), the service manager and the user session in memory, and every facility behind the
// fault injector (FaultEnv: plan(), registry_faults(), ...). Its paths point into a scratch root
// of its own, or follow the process environment it is given. Facilities without a fake yet are
// the system's. The clock, the network and https are the system's until a test takes the fake
// one.

#include <atomic>
#include <memory>

#include "platform/env.h"
#include "platform/process_environment.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_https.h"
#include "platform/testing/fake_network.h"
#include "platform/testing/fake_user_session.h"
#include "platform/testing/fault_env.h"
#include "platform/testing/memory_pipes.h"
#include "platform/testing/memory_registry.h"
#include "platform/testing/memory_service_manager.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform::testing {

// Which pipe a TestEnv has: the in-memory one, or the system's sockets for tests of them.
enum class TestPipes { memory, system };

namespace detail {

// The system's network or, once a test takes it, the fake one; the fault wrapper holds this.
class ChosenNetwork : public Network {
public:
  explicit ChosenNetwork(Network& system) : system_(system) {}
  std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port) override {
    return chosen().resolve(host, port);
  }
  bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) override {
    return chosen().connect_and_close(to, timeout);
  }
  Result<std::optional<ListenerOwner>> loopback_listener(std::uint16_t port,
                                                         std::optional<std::uint32_t> look_first) override {
    return chosen().loopback_listener(port, look_first);
  }
  Result<std::optional<ListenerOwner>> loopback_udp_socket(std::uint16_t port,
                                                           std::optional<std::uint32_t> look_first) override {
    return chosen().loopback_udp_socket(port, look_first);
  }
  Result<std::unique_ptr<HeldPort>> hold_loopback_port(std::uint16_t port, bool udp) override {
    return chosen().hold_loopback_port(port, udp);
  }
  FakeNetwork& take_fake() {
    fake_on_ = true;
    return fake_;
  }

private:
  Network& chosen() { return fake_on_ ? static_cast<Network&>(fake_) : system_; }
  Network& system_;
  FakeNetwork fake_;
  std::atomic<bool> fake_on_{false};
};

// The system's https or, once a test takes it, the fake one; the fault wrapper holds this.
class ChosenHttps : public Https {
public:
  explicit ChosenHttps(Https& system) : system_(system) {}
  Result<HttpsHead> get(const HttpsGet& request, HttpsReceiver& receiver) override {
    return chosen().get(request, receiver);
  }
  FakeHttps& take_fake() {
    fake_on_ = true;
    return fake_;
  }

private:
  Https& chosen() { return fake_on_ ? static_cast<Https&>(fake_) : system_; }
  Https& system_;
  FakeHttps fake_;
  std::atomic<bool> fake_on_{false};
};

// The system's environment with the fakes in place of its facilities; what the faults wrap.
class FakeSystemEnv : public EnvWrapper {
public:
  explicit FakeSystemEnv(Env& system, TestPipes pipes = TestPipes::memory)
      : EnvWrapper(system),
        system_pipes(pipes == TestPipes::system),
        chosen_network(system.network()),
        chosen_https(system.https()) {}
  Registry& registry() override { return memory_registry; }

  MemoryRegistry memory_registry;

  Pipes& pipes() override { return system_pipes ? target().pipes() : memory_pipes; }
  bool system_pipes;
  MemoryPipes memory_pipes;

  Clock& clock() override { return fake_clock_on ? static_cast<Clock&>(fake_clock) : EnvWrapper::clock(); }
  FakeClock fake_clock;
  std::atomic<bool> fake_clock_on{false};

  Network& network() override { return chosen_network; }
  ChosenNetwork chosen_network;

  Https& https() override { return chosen_https; }
  ChosenHttps chosen_https;

  ServiceManager& service_manager() override { return memory_service_manager; }
  MemoryServiceManager memory_service_manager;

  UserSession& user_session() override { return fake_user_session; }
  FakeUserSession fake_user_session;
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

  // From this call on, clock() is the fake one: take it before the environment is handed to
  // code that keeps its clock.
  FakeClock& fake_clock() {
    fakes.fake_clock_on = true;
    return fakes.fake_clock;
  }

  // From this call on, the network behind the faults is the fake one.
  FakeNetwork& fake_network() { return fakes.chosen_network.take_fake(); }

  // From this call on, https behind the faults is the fake one.
  FakeHttps& fake_https() { return fakes.chosen_https.take_fake(); }

  MemoryServiceManager& memory_service_manager() { return fakes.memory_service_manager; }
  FakeUserSession& fake_user_session() { return fakes.fake_user_session; }
};

}  // namespace mirvel::platform::testing

#pragma once
// The environment of unit tests: this machine's, with the registry in memory behind a fault
// injector and the system's data protection behind another. Facilities without a fake yet are
// the system's.

#include <memory>

#include "platform/env.h"
#include "platform/testing/faulty_data_protection.h"
#include "platform/testing/faulty_registry.h"
#include "platform/testing/memory_registry.h"

namespace mirvel::platform::testing {

namespace detail {
struct SystemEnvHolder {
  std::unique_ptr<Env> system = make_system_env();
};
}  // namespace detail

class TestEnv : private detail::SystemEnvHolder, public EnvWrapper {
public:
  TestEnv()
      : EnvWrapper(*system), faulty_registry_(memory_registry_),
        faulty_data_protection_(system->data_protection()) {}

  MemoryRegistry& memory_registry() { return memory_registry_; }
  FaultyRegistry& registry_faults() { return faulty_registry_; }
  FaultyDataProtection& data_protection_faults() { return faulty_data_protection_; }

  Registry& registry() override { return faulty_registry_; }
  DataProtection& data_protection() override { return faulty_data_protection_; }

private:
  MemoryRegistry memory_registry_;
  FaultyRegistry faulty_registry_;
  FaultyDataProtection faulty_data_protection_;
};

}  // namespace mirvel::platform::testing

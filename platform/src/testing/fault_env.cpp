/*
 * Wraps six facilities of the target environment, from the registry to the network, handing each
 * wrapper the same plan_.
 */
#include "platform/testing/fault_env.h"

namespace mirvel::platform::testing {

FaultEnv::FaultEnv(Env& target)
    : EnvWrapper(target), registry_(target.registry(), plan_), data_protection_(target.data_protection(), plan_),
      files_(target.files(), plan_),
      pipes_(target.pipes(), plan_),
      processes_(target.processes(), plan_),
      network_(target.network(), plan_) {}

}  // namespace mirvel::platform::testing

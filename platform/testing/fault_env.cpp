/*
 * Builds the environment by asking the target for the facilities below at construction and handing
 * each to its wrapper with the same plan, so that they all consult one set of rules.
 */
#include "platform/testing/fault_env.h"

namespace mirvel::platform::testing {

FaultEnv::FaultEnv(Env& target)
    : EnvWrapper(target),
      registry_(target.registry(), plan_),
      data_protection_(target.data_protection(), plan_),
      files_(target.files(), plan_),
      pipes_(target.pipes(), plan_),
      processes_(target.processes(), plan_),
      network_(target.network(), plan_),
      https_(target.https(), plan_),
      service_manager_(target.service_manager(), plan_),
      service_control_(target.service_control(), plan_),
      user_session_(target.user_session(), plan_),
      paths_(target.paths(), plan_) {}

}  // namespace mirvel::platform::testing

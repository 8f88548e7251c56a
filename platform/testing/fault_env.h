#pragma once
// An environment whose facilities fail on demand (LevelDB's ErrorEnv): every facility of the
// target sits behind a faulty wrapper, and all of them ask one FaultPlan before each call. With
// no rule in the plan it behaves as the target. A facility joins with its own wrapper class
// (faulty_<facility>.h, taking the target's facility and the plan, each call passing one
// FaultGate of fault_gate.h), one member here and one override.
//
// Thread-safe as the plan and the target are. The target must outlive it.

#include "platform/env.h"
#include "platform/testing/fault_plan.h"
#include "platform/testing/faulty_data_protection.h"
#include "platform/testing/faulty_files.h"
#include "platform/testing/faulty_https.h"
#include "platform/testing/faulty_network.h"
#include "platform/testing/faulty_paths.h"
#include "platform/testing/faulty_pipes.h"
#include "platform/testing/faulty_processes.h"
#include "platform/testing/faulty_registry.h"
#include "platform/testing/faulty_service_manager.h"
#include "platform/testing/faulty_user_session.h"

namespace mirvel::platform::testing {

class FaultEnv : public EnvWrapper {
public:
  explicit FaultEnv(Env& target);

  FaultPlan& plan() { return plan_; }

  FaultyRegistry& registry_faults() { return registry_; }
  Registry& registry() override { return registry_; }

  FaultyDataProtection& data_protection_faults() { return data_protection_; }
  DataProtection& data_protection() override { return data_protection_; }

  const Paths& paths() override { return paths_; }
  Files& files() override { return files_; }
  Pipes& pipes() override { return pipes_; }
  Processes& processes() override { return processes_; }
  Network& network() override { return network_; }
  Https& https() override { return https_; }
  ServiceManager& service_manager() override { return service_manager_; }
  ServiceControl& service_control() override { return service_control_; }
  UserSession& user_session() override { return user_session_; }

private:
  FaultPlan plan_;  // before the wrappers, which hold it
  FaultyRegistry registry_;
  FaultyDataProtection data_protection_;
  FaultyFiles files_;
  FaultyPipes pipes_;
  FaultyProcesses processes_;
  FaultyNetwork network_;
  FaultyHttps https_;
  FaultyServiceManager service_manager_;
  FaultyServiceControl service_control_;
  FaultyUserSession user_session_;
  FaultyPaths paths_;
};

}  // namespace mirvel::platform::testing

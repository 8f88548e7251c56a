// The service manager's fault injector: a planned failure answers the manager's own code and
// never reaches the service manager behind it.

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "platform/tests/service_manager_calls.h"
#include "platform/testing/fault_env.h"
#include "platform/testing/memory_service_manager.h"
#include "platform/testing/test_env.h"

namespace mirvel::platform {
namespace {

using namespace scm;

using namespace scm_calls;

// Plans faults on one test environment and calls through its service manager, then looks at the
// in-memory fake behind it to see what got through. A constant fault blocks creation until the
// plan is cleared, a counted one blocks a single start, and a last one carries a text instead of a
// code.
TEST(FaultyServiceManagerTest, AFailedCallAnswersItsCodeAndReachesNothing) {
  testing::TestEnv env;
  testing::MemoryServiceManager& fake = env.memory_service_manager();
  ServiceManager& m = env.service_manager();
  env.plan().fail_every(testing::kServiceManagerFacility, "create_service");
  auto mgr = m.open_manager(kManagerConnect | kManagerCreateService);
  ASSERT_TRUE(mgr.ok());
  ServiceRegistration r;
  r.name = kName;
  r.binary_path = "x";
  // The plan gave no status for this fault, so the injector's default code comes back.
  EXPECT_EQ(code(m.create_service(*mgr, r, kAll)), "5");
  EXPECT_FALSE(fake.service(kName).has_value());
  env.plan().clear();
  // Counts calls for kName only, and the status given here replaces the default code.
  env.plan().fail_nth(testing::kServiceManagerFacility, "start_service", 1, {.status = kServiceRequestTimeout}, kName);
  auto s = m.create_service(*mgr, r, kAll);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(code(m.start_service(*s)), "1053");
  // Asked of the fake itself, so the state is the one behind the injector.
  EXPECT_EQ(fake.query_status(*s)->current_state, kStateStopped);
  EXPECT_EQ(code(m.start_service(*s)), "ok");  // only the first failed
  // Create and start were each called twice, yet each appears once: the refused calls left no
  // event.
  EXPECT_EQ(fake.events(), (std::vector<std::string>{"create ScmTestService", "start ScmTestService"}));

  env.plan().fail_every(testing::kServiceControlFacility, "register_service_ctrl_handler",
                        {.message = "обработчик не принят"});
  auto handler = env.service_control().register_service_ctrl_handler(kName, [](uint32_t) { return 0u; });
  ASSERT_FALSE(handler.ok());
  EXPECT_EQ(handler.error().joined(), "обработчик не принят");
}

}  // namespace
}  // namespace mirvel::platform

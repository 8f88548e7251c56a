// Who the desktop program believes to be the service, decided on what the platform tells: the
// rule of the product and the wider one of test builds, on the fakes (only Windows can tell the
// system's account, sessions and another account's processes as they are).

#include "desktop/service_identity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/service_name.h"
#include "platform/paths.h"
#include "platform/testing/scripted_pipe_server.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

using platform::ListenerOwner;
using platform::PipeServerFacts;
using Owner = PipeServerFacts::Owner;
using Account = ListenerOwner::Account;

TEST(ServiceIdentityTest, OnlyTheSystemsPipeServedByTheServiceFromSessionZeroIsTheService) {
  const std::optional<uint32_t> service = 700;
  const struct {
    const char* what;
    PipeServerFacts facts;
    std::optional<uint32_t> service_pid;
    bool product;  // believed by the product
    bool tests;    // believed by a test build
  } cases[] = {
      {"the service", {Owner::system, 700, 0}, service, true, true},
      {"the service on Linux, which has no sessions", {Owner::system, 700, std::nullopt}, service, true, true},
      {"a squatter of the person's account", {Owner::own, 812, 1}, service, false, true},
      {"a squatter while no service runs", {Owner::own, 812, 1}, std::nullopt, false, true},
      {"the system's pipe, no service running", {Owner::system, 700, 0}, std::nullopt, false, true},
      {"the system's pipe of another process", {Owner::system, 4, 0}, service, false, true},
      {"the service's process, served from a person's session", {Owner::system, 700, 1}, service, false, true},
      {"the service's pid, a pipe of the person's", {Owner::own, 700, 0}, service, false, true},
      {"another person's pipe", {Owner::other, 700, 0}, service, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_service_pipe_server(c.facts, c.service_pid, ServiceTrust::service_only).ok(), c.product) << c.what;
    EXPECT_EQ(check_service_pipe_server(c.facts, c.service_pid, ServiceTrust::service_or_own_account).ok(), c.tests)
        << c.what;
  }
  auto squatter = check_service_pipe_server({Owner::own, 812, 1}, service, ServiceTrust::service_only);
  ASSERT_FALSE(squatter.ok());
  EXPECT_EQ(squatter.error().joined(),
            "the pipe's server is not the service: the pipe does not belong to the system's account");
}

TEST(ServiceIdentityTest, TheServicesProcessIsTheOneTheManagerRunsAsTheService) {
  platform::testing::MemoryServiceManager scm;
  EXPECT_EQ(running_service_pid(scm), std::nullopt) << "not installed";
  platform::ServiceRegistration registration;
  registration.name = std::string(SERVICE_NAME);
  scm.install(registration);
  EXPECT_EQ(running_service_pid(scm), std::nullopt) << "installed, stopped";
  platform::ServiceStatusProcess status;
  for (uint32_t state : {platform::scm::kStateStartPending, platform::scm::kStateRunning,
                         platform::scm::kStateStopPending}) {
    status.current_state = state;
    status.process_id = 640 + state;
    scm.set_status(SERVICE_NAME, status);
    EXPECT_EQ(running_service_pid(scm), 640 + state) << state;
  }
  status.current_state = platform::scm::kStateStopped;
  scm.set_status(SERVICE_NAME, status);
  EXPECT_EQ(running_service_pid(scm), std::nullopt) << "stopped, its last process kept";
  // Asked with no more than an interactive user may: connect, then query the status.
  EXPECT_EQ(scm.opens().back(), "service MirvelService " + std::to_string(platform::scm::kServiceQueryStatus));
}

// The listener on the local proxy port gets every request of the person's browser. On Windows a
// person's unelevated program reads neither the session nor the image of the service's xray
// (LocalSystem's), but the table of listeners names its process to anyone, and the service names
// its core's process over the pipe the program already believes.
TEST(ServiceIdentityTest, OnlyTheServicesCoreHoldsTheProxyPort) {
  platform::testing::TestEnv env;
  const std::filesystem::path install = env.paths().machine_data_dir() / "install";
  std::filesystem::create_directories(install);
  const std::filesystem::path xray = install / platform::exe_file_name("xray");
  const std::filesystem::path other = install / platform::exe_file_name("squatter");
  std::ofstream(xray) << "";
  std::ofstream(other) << "";
  const Result<std::filesystem::path> install_dir = install;
  const std::optional<std::uint32_t> none;
  const struct {
    const char* what;
    ListenerOwner owner;
    std::optional<std::uint32_t> named;  // the core's process as the service names it
    bool product;
    bool tests;
  } cases[] = {
      {"the service's xray, as the service names it", {Account::other, 900}, 900, true, true},
      {"the service's xray, read where it can be (Windows)", {Account::other, 900, 0, xray}, none, true, true},
      {"a socket of root's (Linux)", {Account::system, std::nullopt}, none, true, true},
      {"the named process, its session and image unreadable", {Account::other, 900, std::nullopt, {}}, 900, true, true},
      {"another process than the named one", {Account::other, 901}, 900, false, false},
      {"another process, the service naming none", {Account::other, 901}, none, false, false},
      {"a holder the table does not name", {Account::other, std::nullopt}, 900, false, false},
      {"a named process 0, the table naming none", {Account::other, std::nullopt}, 0, false, false},
      {"a program of the person's account", {Account::own, 812, 1, other}, 900, false, true},
      {"the install folder's xray, started by the person", {Account::own, 812, 1, xray}, none, false, true},
      {"xray in a person's session", {Account::other, 900, 1, xray}, none, false, false},
      {"another program in session 0", {Account::other, 900, 0, other}, none, false, false},
      {"session 0, its image unreadable", {Account::other, 900, 0, {}}, none, false, false},
      {"xray, its session unknown", {Account::other, 900, std::nullopt, xray}, none, false, false},
      {"another person's program", {Account::other, std::nullopt}, none, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_service_core_listener(c.owner, c.named, env.processes(), install_dir, ServiceTrust::service_only),
              c.product)
        << c.what;
    EXPECT_EQ(is_service_core_listener(c.owner, c.named, env.processes(), install_dir,
                                       ServiceTrust::service_or_own_account),
              c.tests)
        << c.what;
  }
  const ListenerOwner service_xray{Account::other, 900, 0, xray};
  EXPECT_FALSE(is_service_core_listener(service_xray, none, env.processes(), Error("no install folder"),
                                        ServiceTrust::service_only));
}

// On the system's own pipe (under wine on Windows): a server of this test's account took the
// name first and answers as the service would; the product's check sends it nothing.
TEST(ServiceIdentitySystemPipeTest, TheProductRefusesASquatterOnTheSystemsPipe) {
  platform::testing::TestEnv env(platform::testing::TestPipes::system);
  const std::filesystem::path path = env.paths().service_pipe_path();
  platform::testing::ScriptedPipeServer squatter(env.pipes(), path,
                                                 {{"{\"state\":\"connected\",\"node\":\"SQUATTER\"}\n"}});
  ASSERT_TRUE(squatter.listening());
  auto refused = env.pipes().exchange(path, "{\"cmd\":\"disconnect\"}", std::chrono::seconds(30),
                                      [&](const PipeServerFacts& facts) {
                                        return check_service_pipe_server(
                                            facts, running_service_pid(env.service_manager()),
                                            ServiceTrust::service_only);
                                      });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "the pipe's server is not the service");
  EXPECT_TRUE(squatter.finish());
  EXPECT_EQ(squatter.requests(), std::vector<std::string>{""});
}

}  // namespace
}  // namespace mirvel::desktop

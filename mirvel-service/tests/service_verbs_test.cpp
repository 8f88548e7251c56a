/*
 * Runs the install, uninstall and restart verbs against an in-memory service manager and checks
 * what they call, wait for, print and report. A Harness joins the fake, which keeps an ordered
 * call log and a small installed/state model, to a VerbContext whose pauses and printed lines are
 * only recorded. A test sets the fake's starting state and failures first, runs one verb, then
 * compares the records. The control handler and service_entry are called directly, without a
 * Harness.
 */
#include "service/service_verbs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/test_env.h"
#include "service/service_host.h"

namespace mirvel::service {
namespace {

using namespace platform;
using namespace platform::scm;

// Records every call; each call's failure can be set up beforehand.
class FakeManager final : public ServiceManager {
public:
  std::vector<std::string> calls;
  // Keyed by the bare name ("open_manager"), not by the logged text ("open_manager:3"). An entry
  // is not used up, so later calls of that name fail too.
  std::map<std::string, uint32_t> fail;  // call name -> Win32 code
  bool installed = false;
  uint32_t state = kStateStopped;
  // control_service leaves state alone, so this counter is how a test lets a requested stop take
  // effect.
  int stops_after_queries = -1;  // state becomes STOPPED after this many queries; -1 never
  std::optional<ServiceRegistration> last_config;

  Result<ManagerHandle> open_manager(uint32_t access) override {
    return call("open_manager:" + std::to_string(access), "open_manager", ManagerHandle{access});
  }
  Result<ServiceHandle> open_service(const ManagerHandle&, std::string_view name, uint32_t access) override {
    // Logged here rather than through call(), because the installed check comes between the log
    // entry and the prepared failure: a missing service answers kServiceDoesNotExist whatever
    // `fail` holds.
    calls.push_back("open_service:" + std::string(name) + ":" + std::to_string(access));
    if (!installed) return winapi_error(kServiceDoesNotExist);
    return maybe_fail("open_service", ServiceHandle{std::string(name), access});
  }
  Result<ServiceHandle> create_service(const ManagerHandle&, const ServiceRegistration& r,
                                       uint32_t access) override {
    // Set before the prepared failure is looked up, so both fields change even when the call
    // returns an error.
    last_config = r;
    installed = true;
    return call("create_service:" + std::to_string(access), "create_service", ServiceHandle{r.name, access});
  }
  Status change_config(const ServiceHandle&, const ServiceRegistration& r) override {
    last_config = r;
    return call("change_config", "change_config", Unit{});
  }
  Status set_description(const ServiceHandle&, std::string_view d) override {
    return call("set_description:" + std::string(d), "set_description", Unit{});
  }
  Result<ServiceStatusProcess> query_status(const ServiceHandle&) override {
    // The test comes before the decrement, so the query that takes the counter from 1 to 0 still
    // reports the old state. Starting from 3, queries one to three see it running and the fourth
    // sees it stopped.
    if (stops_after_queries == 0) state = kStateStopped;
    if (stops_after_queries > 0) --stops_after_queries;
    ServiceStatusProcess s;
    s.current_state = state;
    return call("query", "query", s);
  }
  Status start_service(const ServiceHandle&) override {
    auto r = call("start", "start", Unit{});
    // A failed start keeps the old state, just as a failed delete keeps the service installed.
    if (r) state = kStateRunning;
    return r;
  }
  Result<ServiceStatusProcess> control_service(const ServiceHandle&, uint32_t control) override {
    return call("control:" + std::to_string(control), "control", ServiceStatusProcess{});
  }
  Status delete_service(const ServiceHandle&) override {
    auto r = call("delete", "delete", Unit{});
    if (r) installed = false;
    return r;
  }

private:
  // Logs first and fails second, so a call that was made to fail still appears in `calls`.
  template <typename T>
  Result<T> call(std::string record, const std::string& name, T value) {
    calls.push_back(std::move(record));
    return maybe_fail(name, std::move(value));
  }
  template <typename T>
  Result<T> maybe_fail(const std::string& name, T value) {
    if (auto it = fail.find(name); it != fail.end()) return winapi_error(it->second);
    return value;
  }
};

// The lambdas capture `this` and ctx works on this object's own fake, so a copied Harness would
// still record into the original. Pauses are noted in milliseconds and take no real time.
struct Harness {
  FakeManager fake;
  std::vector<uint32_t> sleeps;
  std::vector<std::string> printed;
  VerbContext ctx{fake, [this](uint32_t ms) { sleeps.push_back(ms); },
                  [this](std::string_view l) { printed.emplace_back(l); },
                  [] { return Result<std::filesystem::path>(std::filesystem::path("/opt/Mirvel/mirvel-service")); }};
};

// With nothing installed, open_service fails, and install goes on to create_service instead of
// reporting that error. The query then finds the fake's default stopped state, so start follows.
TEST(ServiceVerbsTest, InstallCreatesDescribesAndStarts) {
  Harness h;
  ASSERT_TRUE(install_service(h.ctx).ok());
  std::vector<std::string> want = {
      "open_manager:3", "open_service:MirvelService:22", "create_service:22",
      "set_description:Поднимает VPN-туннель Mirvel. Без неё приложение не сможет подключиться.",
      "query", "start"};
  EXPECT_EQ(h.fake.calls, want);
  ASSERT_TRUE(h.fake.last_config);
  EXPECT_EQ(h.fake.last_config->display_name, "Mirvel VPN");
  EXPECT_EQ(h.fake.last_config->start_type, kAutoStart);
  EXPECT_EQ(h.fake.last_config->service_type, kOwnProcessType);
  EXPECT_EQ(h.fake.last_config->error_control, kErrorControlNormal);
  EXPECT_EQ(h.printed, std::vector<std::string>{"служба MirvelService установлена и запущена"});
}

// Index 2 comes right after open_manager and open_service, so the existing service is
// reconfigured, not created. The log ends with the query: a service already running gets no start
// call.
TEST(ServiceVerbsTest, InstallOverARunningServiceOnlyUpdatesIt) {
  Harness h;
  h.fake.installed = true;
  h.fake.state = kStateRunning;
  ASSERT_TRUE(install_service(h.ctx).ok());
  EXPECT_EQ(h.fake.calls[2], "change_config");
  EXPECT_EQ(h.fake.calls.back(), "query");
  EXPECT_EQ(h.printed.size(), 1u);
}

// Each report puts the verb's own message above the system error, except for a failing query,
// whose error passes through without one. A single cause is printed without a number, several are
// numbered from 0.
TEST(ServiceVerbsTest, FailuresCarryTheVerbsMessageOverTheSystemError) {
  struct Case {
    Status (*verb)(const VerbContext&);
    bool installed;
    // Empty when no failure is prepared and the error comes from `installed` being false.
    std::string failing_call;
    std::string report;
  };
  const Case cases[] = {
      {install_service, false, "open_manager",
       "Error: нет доступа к диспетчеру служб - нужны права администратора\n\nCaused by:\n"
       "    0: IO error in winapi call\n    1: Access is denied. (os error 5)\n"},
      {install_service, false, "create_service",
       "Error: не удалось создать службу\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      {install_service, true, "change_config",
       "Error: не удалось обновить путь к файлу службы\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      {install_service, true, "set_description",
       "Error: не удалось задать описание службы\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      {install_service, true, "query",
       "Error: IO error in winapi call\n\nCaused by:\n    Access is denied. (os error 5)\n"},
      {install_service, true, "start",
       "Error: не удалось запустить службу\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      {uninstall_service, false, "",
       "Error: служба не найдена\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: The specified service does not exist as an installed service. (os error 1060)\n"},
      {uninstall_service, true, "delete",
       "Error: не удалось удалить службу\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      {restart_service, true, "open_manager",
       "Error: нет доступа к диспетчеру служб\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: Access is denied. (os error 5)\n"},
      {restart_service, false, "", "Error: служба не найдена\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: The specified service does not exist as an installed service. (os error 1060)\n"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, since prepared failures, the log and the state would
    // otherwise carry over.
    Harness h;
    h.fake.installed = c.installed;
    if (!c.failing_call.empty()) h.fake.fail[c.failing_call] = kAccessDenied;
    Status r = c.verb(h.ctx);
    ASSERT_FALSE(r.ok()) << c.failing_call;
    EXPECT_EQ(r.error().report(), c.report);
    EXPECT_TRUE(h.printed.empty());
  }
}

// The state stays running after the stop request, so the wait uses up its 20 pauses of 500 ms,
// 10,000 ms in all. Running out of time is not an error: delete is still called and success is
// printed.
TEST(ServiceVerbsTest, UninstallWaitsTenSecondsThenDeletesAnyway) {
  Harness h;
  h.fake.installed = true;
  h.fake.state = kStateRunning;
  ASSERT_TRUE(uninstall_service(h.ctx).ok());
  EXPECT_EQ(h.sleeps, std::vector<uint32_t>(20, 500));
  EXPECT_EQ(h.fake.calls.back(), "delete");
  EXPECT_EQ(h.printed, std::vector<std::string>{"служба MirvelService удалена"});
}

// Query one runs before the control request, which is why control is at index 3. Queries two and
// three still see it running and query four sees it stopped, with a pause before each of these
// three, hence 3 sleeps.
TEST(ServiceVerbsTest, UninstallStopsWaitingOnceStopped) {
  Harness h;
  h.fake.installed = true;
  h.fake.state = kStateRunning;
  h.fake.stops_after_queries = 3;  // the first query sees it running, the third poll stopped
  ASSERT_TRUE(uninstall_service(h.ctx).ok());
  EXPECT_EQ(h.sleeps.size(), 3u);
  EXPECT_EQ(h.fake.calls[3], "control:1");
}

// Here the wait is 50 pauses of 200 ms, again 10,000 ms. The time-out itself is not reported; the
// error the caller gets is that of the failing start.
TEST(ServiceVerbsTest, RestartThatNeverSeesTheStopStillTriesToStart) {
  Harness h;
  h.fake.installed = true;
  h.fake.state = kStateRunning;
  h.fake.fail["start"] = kServiceAlreadyRunning;
  Status r = restart_service(h.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "не удалось поднять службу заново");
  EXPECT_EQ(h.sleeps, std::vector<uint32_t>(50, 200));
  EXPECT_TRUE(h.printed.empty());
}

// The fake begins stopped, so no pause is needed, and the refused control request does not keep
// the verb from reaching start. Unlike install and uninstall, a successful restart prints nothing.
TEST(ServiceVerbsTest, RestartOfAStoppedServiceStartsItSilently) {
  Harness h;
  h.fake.installed = true;
  h.fake.fail["control"] = kServiceNotActive;  // ignored
  ASSERT_TRUE(restart_service(h.ctx).ok());
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_EQ(h.fake.calls.back(), "start");
  EXPECT_TRUE(h.printed.empty());
}

TEST(ControlHandlerTest, StopAndShutdownSignalOthersDoNot) {
  auto [sender, receiver] = StopChannel::create();
  const std::pair<uint32_t, uint32_t> cases[] = {
      {kControlInterrogate, kNoError},
      {kControlPause, kCallNotImplemented},
      {kControlContinue, kCallNotImplemented},
      {200, kCallNotImplemented},
      {kControlStop, kNoError},
      {kControlShutdown, kNoError},
  };
  // Runs to its end before the waits below on the same thread, so a signal has to remain visible
  // to a receiver that waits later.
  for (auto [control, answer] : cases) EXPECT_EQ(control_handler(control, sender), answer) << control;
  receiver.wait();  // stop
  receiver.wait();  // shutdown: a second signal is harmless
}

// The capital letter alone makes "Install" an unknown command: exit code 2, the accepted verbs on
// stderr, and `serve` is not called.
TEST(ServiceEntryTest, VerbsAreComparedExactly) {
  bool served = false;
  ServeFn serve = [&](StopChannel::Receiver&) -> ServeOutcome {
    served = true;
    return std::nullopt;
  };
  platform::testing::TestEnv env;
  ::testing::internal::CaptureStderr();
  // Has to run between CaptureStderr and GetCapturedStderr, which returns only what was written in
  // between.
  EXPECT_EQ(service_entry(env, {"mirvel-service", "Install"}, serve), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "неизвестная команда: Install\nдопустимые: install, uninstall, run\n");
  EXPECT_FALSE(served);
}

// With no verb, service_entry turns to the service dispatcher. The test process was not started by
// the manager, so connecting fails with error 1063 and the exit code is 1, not the 2 of an unknown
// command.
TEST(ServiceEntryTest, WithoutArgumentsOutsideTheManagerTheDispatcherFails) {
  ServeFn serve = [](StopChannel::Receiver&) -> ServeOutcome { return std::nullopt; };
  platform::testing::TestEnv env;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(service_entry(env, {"mirvel-service"}, serve), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: не удалось передать управление диспетчеру служб\n\nCaused by:\n"
            "    0: IO error in winapi call\n"
            "    1: The service process could not connect to the service controller. (os error 1063)\n");
}

}  // namespace
}  // namespace mirvel::service

/*
 * Tests the install, uninstall and restart verbs, the control handler and the service's entry
 * point without a real service manager. The verbs run against an in-memory manager that records
 * opens and events, while Harness supplies the sleep, the output and the program's path; a test
 * can therefore change the service's state in the middle of a wait. The entry tests use a manager
 * that calls the service main directly, so the log on standard error and in the data folder can be
 * read as soon as service_entry returns.
 */
#include "service/service_verbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/file_modes.h"
#include "platform/testing/read_file.h"
#include "platform/testing/test_env.h"
#include "platform/testing/under_wine.h"
#include "service/service_host.h"
#include "service/service_log.h"
#include "service/service_registration.h"

namespace mirvel::service {
namespace {

using namespace platform;
using namespace platform::scm;

// Planned failures are addressed by this facility and the name of a call, such as "open_manager".
constexpr const char* kFacility = platform::testing::kServiceManagerFacility;

// The verbs over the in-memory service manager, with the test's own sleeps and output.
struct Harness {
  // Members are built in the order they are declared, and both fake and ctx are taken from env, so
  // env must stay first. The lambdas in ctx hold this, so a Harness must not be copied or moved.
  platform::testing::TestEnv env;
  platform::testing::MemoryServiceManager& fake = env.memory_service_manager();
  std::vector<uint32_t> sleeps;
  std::function<void()> on_sleep = [] {};
  std::vector<std::string> printed;
  VerbContext ctx{env.service_manager(),
                  [this](uint32_t ms) {
                    // Recorded before on_sleep runs, so a hook that looks at sleeps.size() already
                    // counts the current sleep.
                    sleeps.push_back(ms);
                    on_sleep();
                  },
                  [this](std::string_view l) { printed.emplace_back(l); },
                  [] { return Result<std::filesystem::path>(std::filesystem::path("/opt/Mirvel/mirvel-service")); }};

  // Registers the service under an old path, so a test can see whether the verb replaced it. A
  // stopped service accepts no controls; in the other states it takes stop and shutdown.
  void install(uint32_t state = kStateStopped) {
    ServiceRegistration r;
    r.name = kServiceName;
    r.binary_path = "\"/old/mirvel-service\"";
    fake.install(r);
    ServiceStatusProcess s;
    s.current_state = state;
    s.controls_accepted = state == kStateStopped ? 0 : kAcceptStop | kAcceptShutdown;
    fake.set_status(kServiceName, s);
  }
  // A service that takes the stop and goes on running until the test says otherwise.
  void stops_slowly() {
    // The handler answers a control with success but moves the state to stop pending and no
    // further, so a verb that waits for the stop runs to its limit unless stopped() is called.
    fake.set_body(kServiceName, {{}, [](uint32_t, ServiceStatusProcess& s) -> uint32_t {
                                   s.current_state = kStateStopPending;
                                   return kNoError;
                                 }});
  }
  // A default status reads as stopped, which is what ends the verbs' waits.
  void stopped() { fake.set_status(kServiceName, ServiceStatusProcess{}); }
};

TEST(ServiceVerbsTest, InstallCreatesDescribesAndStartsWithTheRightsItNeeds) {
  Harness h;
  ASSERT_TRUE(install_service(h.ctx).ok());
  // The number after each name is the access asked for. Pinning it shows when a verb starts to ask
  // for more than before; the uninstall and restart tests do the same with their own values.
  EXPECT_EQ(h.fake.opens(), (std::vector<std::string>{"manager 3", "service MirvelService 22"}));
  // The order matters: the description is set before the start, so it is there by the time the
  // service runs.
  EXPECT_EQ(h.fake.events(),
            (std::vector<std::string>{
                "create MirvelService",
                "describe MirvelService Поднимает VPN-туннель Mirvel. Без неё приложение не сможет подключиться.",
                "start MirvelService"}));
  auto service = h.fake.service(kServiceName);
  ASSERT_TRUE(service);
  const ServiceRegistration& r = service->registration;
  EXPECT_EQ(r.display_name, "Mirvel VPN");
  EXPECT_EQ(r.start_type, kAutoStart);
  EXPECT_EQ(r.service_type, kOwnProcessType);
  EXPECT_EQ(r.error_control, kErrorControlNormal);
  EXPECT_EQ(r.binary_path, "/opt/Mirvel/mirvel-service");
  EXPECT_EQ(service->status.current_state, kStateRunning);
  EXPECT_EQ(h.printed, std::vector<std::string>{"служба MirvelService установлена и запущена"});
}

// An existing service is changed in place, not created again. A running one is left running, so no
// start event may appear for it, yet its registered path is the new one in both cases.
TEST(ServiceVerbsTest, InstallOverAServiceUpdatesItAndStartsItOnlyWhenStopped) {
  for (uint32_t state : {kStateRunning, kStateStopped}) {
    Harness h;
    h.install(state);
    ASSERT_TRUE(install_service(h.ctx).ok()) << state;
    std::vector<std::string> want = {
        "change MirvelService",
        "describe MirvelService Поднимает VPN-туннель Mirvel. Без неё приложение не сможет подключиться."};
    if (state == kStateStopped) want.push_back("start MirvelService");
    EXPECT_EQ(h.fake.events(), want) << state;
    EXPECT_EQ(h.fake.service(kServiceName)->registration.binary_path, "/opt/Mirvel/mirvel-service") << state;
    EXPECT_EQ(h.printed.size(), 1u) << state;
  }
}

// Makes one call fail per row and compares the complete report: the verb's message on top and the
// system's error as its causes. Rows with no failing call fail because the service is not
// installed.
TEST(ServiceVerbsTest, FailuresCarryTheVerbsMessageOverTheSystemError) {
  struct Case {
    // The three verbs share this signature, which lets one table drive them all.
    Status (*verb)(const VerbContext&);
    bool installed;
    std::string failing_call;
    std::string report;
  };
  // The system's own words for the two codes (wine has words of its own).
  const std::string denied = platform::winapi_error(kAccessDenied).chain().back();
  // The innermost entry of the chain is the system's text. It is fetched at run time because the
  // wording depends on the system.
  const std::string missing = platform::winapi_error(kServiceDoesNotExist).chain().back();
  // The query_status row has no message of the verb's own: the system error comes through as it
  // is, and its single cause is printed without a number, where two causes are numbered 0 and 1.
  const Case cases[] = {
      {install_service, false, "open_manager",
       "Error: нет доступа к диспетчеру служб - нужны права администратора\n\nCaused by:\n"
       "    0: IO error in winapi call\n    1: " + denied + "\n"},
      {install_service, false, "create_service",
       "Error: не удалось создать службу\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + denied + "\n"},
      {install_service, true, "change_config",
       "Error: не удалось обновить путь к файлу службы\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + denied + "\n"},
      {install_service, true, "set_description",
       "Error: не удалось задать описание службы\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + denied + "\n"},
      {install_service, true, "query_status",
       "Error: IO error in winapi call\n\nCaused by:\n    " + denied + "\n"},
      {install_service, true, "start_service",
       "Error: не удалось запустить службу\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + denied + "\n"},
      {uninstall_service, false, "",
       "Error: служба не найдена\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + missing + "\n"},
      {uninstall_service, true, "delete_service",
       "Error: не удалось удалить службу\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + denied + "\n"},
      {restart_service, true, "open_manager",
       "Error: нет доступа к диспетчеру служб\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + denied + "\n"},
      {restart_service, false, "", "Error: служба не найдена\n\nCaused by:\n    0: IO error in winapi call\n"
       "    1: " + missing + "\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Installed in the stopped state, without which install_service would not reach the start that
    // one row makes fail.
    if (c.installed) h.install();
    if (!c.failing_call.empty()) h.env.plan().fail_every(kFacility, c.failing_call);
    Status r = c.verb(h.ctx);
    ASSERT_FALSE(r.ok()) << c.failing_call;
    EXPECT_EQ(r.error().report(), c.report);
    // The success line is printed at the end of a verb, so a failure at any of these steps must
    // leave the output empty.
    EXPECT_TRUE(h.printed.empty());
  }
}

TEST(ServiceVerbsTest, UninstallWaitsTenSecondsThenDeletesAnyway) {
  Harness h;
  h.install(kStateRunning);
  h.stops_slowly();
  ASSERT_TRUE(uninstall_service(h.ctx).ok());
  // Twenty sleeps of 500 ms make up the ten seconds: 20 x 500 = 10,000.
  EXPECT_EQ(h.sleeps, std::vector<uint32_t>(20, 500));
  EXPECT_EQ(h.fake.events(), (std::vector<std::string>{"control MirvelService 1", "delete MirvelService"}));
  // Deleting a service that still runs only marks it, so the entry can still be found here; the
  // next test, where it has stopped, finds none.
  EXPECT_TRUE(h.fake.service(kServiceName)->marked_for_delete);  // still running
  EXPECT_EQ(h.printed, std::vector<std::string>{"служба MirvelService удалена"});
}

TEST(ServiceVerbsTest, UninstallStopsWaitingOnceStopped) {
  Harness h;
  h.install(kStateRunning);
  h.stops_slowly();
  h.on_sleep = [&] {
    // The service stops during the third sleep, so the check that follows ends the wait and no
    // fourth sleep is made.
    if (h.sleeps.size() == 3) h.stopped();
  };
  ASSERT_TRUE(uninstall_service(h.ctx).ok());
  EXPECT_EQ(h.sleeps.size(), 3u);
  EXPECT_EQ(h.fake.events(), (std::vector<std::string>{"control MirvelService 1", "delete MirvelService"}));
  EXPECT_FALSE(h.fake.service(kServiceName));
  EXPECT_EQ(h.fake.opens(), (std::vector<std::string>{"manager 1", "service MirvelService 65572"}));
}

// Running out of time is not an error in itself. The verb goes on to the start, which the manager
// refuses because the service has not stopped, and that refusal is what the caller gets.
TEST(ServiceVerbsTest, RestartThatNeverSeesTheStopStillTriesToStart) {
  Harness h;
  h.install(kStateRunning);
  h.stops_slowly();
  Status r = restart_service(h.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "не удалось поднять службу заново");
  // The text in front of the code is the system's and varies, so just the end of the joined
  // message is compared.
  EXPECT_TRUE(r.error().joined().ends_with("(os error 1056)")) << r.error().joined();
  // The same ten seconds as for uninstall in shorter steps: 50 x 200 = 10,000 ms.
  EXPECT_EQ(h.sleeps, std::vector<uint32_t>(50, 200));
  EXPECT_EQ(h.fake.opens(), (std::vector<std::string>{"manager 1", "service MirvelService 52"}));
  EXPECT_TRUE(h.printed.empty());
}

TEST(ServiceVerbsTest, RestartStopsThenStartsAgain) {
  Harness h;
  h.install(kStateRunning);
  h.stops_slowly();
  h.on_sleep = [&] {
    // Stopping during the second sleep lets the start succeed, in contrast to the test above.
    if (h.sleeps.size() == 2) h.stopped();
  };
  ASSERT_TRUE(restart_service(h.ctx).ok());
  EXPECT_EQ(h.sleeps.size(), 2u);
  EXPECT_EQ(h.fake.events(), (std::vector<std::string>{"control MirvelService 1", "start MirvelService"}));
  EXPECT_EQ(h.fake.service(kServiceName)->status.current_state, kStateRunning);
}

TEST(ServiceVerbsTest, RestartOfAStoppedServiceStartsItSilently) {
  Harness h;
  h.install();  // the stop is refused as not active, and ignored
  ASSERT_TRUE(restart_service(h.ctx).ok());
  EXPECT_TRUE(h.sleeps.empty());
  // The refused stop leaves no control event, so the start is the one thing recorded.
  EXPECT_EQ(h.fake.events(), std::vector<std::string>{"start MirvelService"});
  EXPECT_TRUE(h.printed.empty());
}

TEST(ControlHandlerTest, StopAndShutdownSignalOthersDoNot) {
  // The sender goes to the handler and the receiver to the code that waits for the stop.
  auto [sender, receiver] = StopChannel::create();
  const std::pair<uint32_t, uint32_t> cases[] = {
      {kControlInterrogate, kNoError},
      {kControlPause, kCallNotImplemented},
      {kControlContinue, kCallNotImplemented},
      {200, kCallNotImplemented},
      {kControlStop, kNoError},
      {kControlShutdown, kNoError},
  };
  // Interrogate is answered with success although it does nothing. Controls outside the three
  // handled ones, the number 200 among them, are reported as not implemented.
  for (auto [control, answer] : cases) EXPECT_EQ(control_handler(control, sender), answer) << control;
  // The signals were sent on this same thread before anyone waited, so the channel has to keep
  // them; had neither control signalled, the wait would block the test.
  receiver.wait();  // stop
  receiver.wait();  // shutdown: a second signal is harmless
}

TEST(ServiceEntryTest, VerbsAreComparedExactly) {
  bool served = false;
  // Sets a flag so the test can tell that a refused command never reaches the service body.
  ServeFn serve = [&](StopChannel::Receiver&) -> ServeOutcome {
    served = true;
    return std::nullopt;
  };
  platform::testing::TestEnv env;
  ::testing::internal::CaptureStderr();
  // The capital letter alone makes the command unknown. The exit code is 2, where a failure of the
  // dispatcher gives 1.
  EXPECT_EQ(service_entry(env, {"mirvel-service", "Install"}, serve), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "неизвестная команда: Install\nдопустимые: install, uninstall, run\n");
  EXPECT_FALSE(served);
}

// No argument means running as a service, so the entry point turns to the dispatcher. The test
// environment has no manager to connect to, and the failure is reported with its causes.
TEST(ServiceEntryTest, WithoutArgumentsOutsideTheManagerTheDispatcherFails) {
  ServeFn serve = [](StopChannel::Receiver&) -> ServeOutcome { return std::nullopt; };
  platform::testing::TestEnv env;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(service_entry(env, {"mirvel-service"}, serve), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: не удалось передать управление диспетчеру служб\n\nCaused by:\n"
            "    0: IO error in winapi call\n"
            "    1: " + platform::winapi_error(kFailedServiceControllerConnect).chain().back() + "\n");
}

// A manager that starts the service main at once, keeping the service's standard error or not.
class DispatchingControl : public platform::ServiceControl {
public:
  explicit DispatchingControl(bool keeps_stderr) : keeps_stderr_(keeps_stderr) {}
  // Calls the service main on the caller's thread and returns after it, so when service_entry is
  // back the service has finished and its log can be read.
  Status start_service_ctrl_dispatcher(std::string_view, platform::ServiceMainFn service_main) override {
    service_main();
    return ok_status();
  }
  // The control handler is not kept, so no control can arrive and the serve function has to return
  // by itself.
  Result<platform::StatusHandle> register_service_ctrl_handler(std::string_view name,
                                                               platform::ControlHandlerFn) override {
    return platform::StatusHandle{std::string(name)};
  }
  Status set_service_status(const platform::StatusHandle&, uint32_t, uint32_t, uint32_t, uint32_t) override {
    return ok_status();
  }
  // Decides whether the log also goes to a file: false stands for a manager under which standard
  // error is lost.
  bool keeps_service_stderr() const override { return keeps_stderr_; }

private:
  bool keeps_stderr_;
};

// Replaces the service control alone. The paths and the fake clock still come from the wrapped
// environment, so what is set on test_env holds here too.
class ManagedEnv : public platform::EnvWrapper {
public:
  ManagedEnv(platform::Env& target, bool keeps_stderr) : EnvWrapper(target), control_(keeps_stderr) {}
  platform::ServiceControl& service_control() override { return control_; }

private:
  DispatchingControl control_;
};

// A service that Windows' manager starts has no standard error: its start steps, refusals and
// failures must still leave a trail, in the data folder, stamped with the local time.
TEST(ServiceEntryTest, UnderAManagerThatKeepsNoStandardErrorTheLogGoesToAFileToo) {
  namespace fs = std::filesystem;
  platform::testing::TestEnv test_env;
  auto& clock = test_env.fake_clock();
  // The clock stands still during the test, so all log lines carry the same stamp, 2026-12-17
  // 09:05:03.
  clock.set_system_now(std::chrono::sys_days{std::chrono::December / 17 / 2026} + std::chrono::hours(9) +
                       std::chrono::minutes(5) + std::chrono::seconds(3));
  const fs::path data = test_env.paths().machine_data_dir();
  ServeFn serve = [](StopChannel::Receiver&) -> ServeOutcome {
    log_line("запуск: осиротевших ядер нет");
    return std::nullopt;
  };
  // The first two lines come from the service main before it calls serve, and the third is the one
  // serve writes itself.
  const std::string lines = "запуск: обработчик управления зарегистрирован\nзапуск: служба работает\n"
                            "запуск: осиротевших ядер нет\n";

  {
    ManagedEnv env(test_env, false);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(service_entry(env, {"mirvel-service"}, serve), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), lines) << "standard error keeps them as before";
  }
  std::string stamped;
  // Puts the stamp in front of each line and copies the line with its newline. As the text ends in
  // a newline, the search after the last line finds nothing and the loop ends.
  for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    stamped += "2026-12-17 09:05:03 " + lines.substr(at, end + 1 - at);
  }
  EXPECT_EQ(platform::testing::read_file(data / SERVICE_LOG_FILE), stamped);
  // Administrators and the system account only (wine keeps no DACL to read back).
  if (!platform::testing::runs_under_wine()) {
    EXPECT_TRUE(platform::testing::has_mode(data / SERVICE_LOG_FILE, 0600))
        << platform::testing::access_text(data / SERVICE_LOG_FILE);
  }
  log_line("после службы");  // the file is let go with the service main's end
  EXPECT_EQ(platform::testing::read_file(data / SERVICE_LOG_FILE), stamped);

  // A full log becomes service.prev.log, and the next run starts service.log anew.
  { std::ofstream(data / SERVICE_LOG_FILE, std::ios::app) << std::string(SERVICE_LOG_ROTATE_BYTES, 'x'); }
  {
    ManagedEnv env(test_env, false);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(service_entry(env, {"mirvel-service"}, serve), 0);
    (void)::testing::internal::GetCapturedStderr();
  }
  // Equal to one run's lines, not two: the second run began a new file instead of adding to the
  // old one.
  EXPECT_EQ(platform::testing::read_file(data / SERVICE_LOG_FILE), stamped);
  // The old log was moved whole: the first run's lines plus the filler that took it past the
  // limit, with nothing cut off.
  EXPECT_EQ(fs::file_size(data / SERVICE_PREV_LOG_FILE), stamped.size() + SERVICE_LOG_ROTATE_BYTES);

  // Where the manager keeps standard error (the Linux stand-in), standard error alone.
  fs::remove(data / SERVICE_LOG_FILE);
  {
    ManagedEnv env(test_env, true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(service_entry(env, {"mirvel-service"}, serve), 0);
    (void)::testing::internal::GetCapturedStderr();
  }
  // The file was removed beforehand, so its absence shows that this run did not create one.
  EXPECT_FALSE(fs::exists(data / SERVICE_LOG_FILE));
}

}  // namespace
}  // namespace mirvel::service

// What the programs rely on from the service manager, run against the in-memory fake and the
// system's own (the Linux stand-in in a scratch root, Windows' manager under wine), both starting
// a real service program, so the fake the unit tests use cannot drift from the real thing.

#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/testing/eventually.h"
#include "platform/tests/service_manager_calls.h"
#include "platform/testing/memory_service_manager.h"
#include "platform/testing/process_alive.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/under_wine.h"

#ifndef _WIN32
#include <unistd.h>

#include "platform/service_control_linux.h"
#include "platform/tests/unix_sockets.h"
#endif

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace scm;

using namespace scm_calls;

// The kind of failure a caller above the seam sees.
template <typename T>
std::string kind(const Result<T>& r) {
  if (r) return "ok";
  switch (r.error().kind()) {
    case ErrorKind::not_found: return "not found";
    case ErrorKind::exists: return "exists";
    case ErrorKind::access_denied: return "access denied";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::busy: return "busy";
    case ErrorKind::in_use: return "in use";
    case ErrorKind::other: break;
  }
  return "other";
}

// One backend under test, fresh for each case.
struct Backend {
  virtual ~Backend() = default;
  virtual ServiceManager& manager() = 0;
  // The name of the service the case makes.
  virtual std::string name() = 0;
  // The command line of a service that runs until it is told to stop.
  virtual std::string binary_path() = 0;
  // Whether the service's process has ended once it reported itself stopped.
  virtual std::string process_after_stop(uint32_t pid) = 0;
  virtual bool under_wine() { return false; }
};

struct MemoryBackend : Backend {
  testing::MemoryServiceManager memory;
  ServiceManager& manager() override { return memory; }
  std::string name() override { return kName; }
  std::string binary_path() override { return "\"C:\\Program Files\\Test\\scm-test-service.exe\" ScmTestService"; }
  std::string process_after_stop(uint32_t) override { return "ended"; }
};

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

// On Linux a relocated root (MIRVEL_ROOT) keeps a service database of its own, so every case has
// a manager to itself. Under wine the cases use the prefix's real manager: each takes a name no
// other run or case has, and deletes what it made, also when it failed, so that the prefix is
// left as it was; nothing else there is touched.
std::string unique_service_name() {
#ifdef _WIN32
  static const std::string run = std::to_string(std::random_device()() % 1'000'000'000);
  static std::atomic<int> count{0};
  return "MirvelScmTest-" + run + "-" + std::to_string(++count);
#else
  return kName;
#endif
}

// The system's own manager, starting scm-test-service from a folder with a blank in its name,
// so the stored command line needs quoting.
struct SystemBackend : Backend {
  ScratchRoot root;
  std::unique_ptr<Env> env = make_system_env(root.environment());
  const std::string service = unique_service_name();
  std::filesystem::path exe;

  SystemBackend() {
    fs::path dir = root.root() / "Program Files" / "Test";
    fs::create_directories(dir);
    const std::string file = std::string("scm-test-service") + kExeSuffix;
    exe = dir / file;
    fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / file, exe);
  }
  ~SystemBackend() override {
    ServiceManager& m = env->service_manager();
    if (auto mgr = m.open_manager(kManagerConnect)) {
      if (auto s = m.open_service(*mgr, service, kServiceStop | kServiceQueryStatus | kServiceDelete)) {
        (void)m.control_service(*s, kControlStop);
        uint32_t pid = 0;
        testing::eventually([&] {
          auto st = m.query_status(*s);
          if (!st || st->current_state == kStateStopped) return true;
          pid = st->process_id;
          return false;
        }, std::chrono::seconds(5));
        (void)m.delete_service(*s);
        // Its program must be gone before the scratch root can go.
        (void)process_after_stop(pid);
      }
    }
  }
  ServiceManager& manager() override { return env->service_manager(); }
  bool under_wine() override { return testing::runs_under_wine(); }
  std::string name() override { return service; }
  std::string binary_path() override { return "\"" + exe.string() + "\" " + service; }
  std::string process_after_stop(uint32_t pid) override {
    return testing::eventually([&] { return !testing::process_alive(pid); }, std::chrono::seconds(5)) ? "ended"
                                                                                                       : "still runs";
  }
};

using MakeBackend = std::function<std::unique_ptr<Backend>()>;

// The calls of one case, on one backend.
struct Scm {
  Backend& b;
  ServiceManager& m = b.manager();

  ManagerHandle manager(uint32_t access = kManagerConnect | kManagerCreateService) {
    auto h = m.open_manager(access);
    EXPECT_TRUE(h.ok());
    return h ? *h : ManagerHandle{};
  }
  // `mode`: how scm-test-service behaves (its second argument), when not as usual.
  Result<ServiceHandle> create(uint32_t manager_access = kManagerConnect | kManagerCreateService,
                               std::string_view mode = "") {
    ServiceRegistration r;
    r.name = b.name();
    r.display_name = "Test";
    r.start_type = kAutoStart;
    r.binary_path = mode.empty() ? b.binary_path() : b.binary_path() + " " + std::string(mode);
    return m.create_service(manager(manager_access), r, kAll);
  }
  Result<ServiceHandle> open(uint32_t access = kAll) { return open(access, b.name()); }
  Result<ServiceHandle> open(uint32_t access, std::string_view name) {
    return m.open_service(manager(kManagerConnect), name, access);
  }
  // Polls, since the real service reports its changes from a process of its own.
  std::string state_becomes(const ServiceHandle& s, uint32_t state) {
    if (testing::eventually([&] {
          auto st = m.query_status(s);
          return st && st->current_state == state;
        }, std::chrono::seconds(5))) {
      return "state " + std::to_string(state);
    }
    auto last = m.query_status(s);
    return last ? "state stays " + std::to_string(last->current_state) : "query " + code(last);
  }
  std::string gone() {
    return testing::eventually([&] { return code(open(kServiceQueryStatus)) == "1060"; }, std::chrono::seconds(5))
               ? "gone"
               : "still there";
  }
};

struct Case {
  const char* what;
  std::function<std::vector<std::string>(Scm&)> run;
  std::vector<std::string> expected;
  // Where wine's manager answers otherwise than Windows', and why; empty where it agrees.
  std::vector<std::string> under_wine = {};
  const char* why_wine_differs = "";
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a service not there, and names that are not names",
       [](Scm& c) {
         return std::vector<std::string>{code(c.open(kServiceQueryStatus)), kind(c.open(kServiceQueryStatus)),
                                         code(c.open(kServiceQueryStatus, "a/b")),
                                         code(c.open(kServiceQueryStatus, "")), code(c.open(kServiceQueryStatus, ".."))};
       },
       {"1060", "not found", "123", "123", "123"}},
      {"a new service is stopped; a second create, one without a program or without the right fail",
       [](Scm& c) {
         auto s = c.create();
         auto st = s ? c.m.query_status(*s) : Result<ServiceStatusProcess>(Error("none"));
         ServiceRegistration no_program;
         no_program.name = "Other";
         auto again = c.create();
         auto without_right = c.create(kManagerConnect);
         return std::vector<std::string>{
             code(s),
             st ? std::to_string(st->current_state) + " pid " + std::to_string(st->process_id) : "no status",
             code(again) + " " + kind(again),
             code(c.m.create_service(c.manager(), no_program, kAll)),
             code(without_right) + " " + kind(without_right),
         };
       },
       {"ok", "1 pid 0", "1073 exists", "123", "5 access denied"}},
      {"start, start again, the controls it refuses and the ones it takes, stop",
       [](Scm& c) {
         auto s = c.create();
         if (!s) return std::vector<std::string>{code(s)};
         std::vector<std::string> out{code(c.m.start_service(*s)), c.state_becomes(*s, kStateRunning)};
         auto running = c.m.query_status(*s);
         out.push_back(running ? "accepts " + std::to_string(running->controls_accepted) +
                                     (running->process_id != 0 ? " with a pid" : " without a pid")
                               : code(running));
         const uint32_t pid = running ? running->process_id : 0;
         out.push_back(code(c.m.start_service(*s)));
         out.push_back(code(c.m.control_service(*s, kControlPause)));
         out.push_back(code(c.m.control_service(*s, kControlShutdown)));
         out.push_back(code(c.m.control_service(*s, kControlInterrogate)));
         out.push_back(code(c.m.control_service(*s, kControlStop)));
         out.push_back(c.state_becomes(*s, kStateStopped));
         out.push_back(c.b.process_after_stop(pid));
         out.push_back(code(c.m.control_service(*s, kControlStop)));
         return out;
       },
       {"ok", "state 4", "accepts 5 with a pid", "1056", "1052", "87", "ok", "ok", "state 1", "ended", "1062"}},
      {"a handle without the right is refused each call that needs it",
       [](Scm& c) {
         (void)c.create();
         auto q = c.open(kServiceQueryStatus);
         if (!q) return std::vector<std::string>{code(q)};
         ServiceRegistration change;
         change.start_type = kDemandStart;
         return std::vector<std::string>{
             code(c.m.query_status(*q)),          code(c.m.start_service(*q)),
             code(c.m.control_service(*q, kControlStop)), code(c.m.control_service(*q, kControlInterrogate)),
             code(c.m.change_config(*q, change)), code(c.m.set_description(*q, "d")),
             code(c.m.delete_service(*q)),        kind(c.m.delete_service(*q)),
         };
       },
       {"ok", "5", "5", "5", "5", "5", "5", "access denied"}},
      {"a running service deleted is only marked, and goes once it has stopped",
       [](Scm& c) {
         auto s = c.create();
         if (!s) return std::vector<std::string>{code(s)};
         ServiceRegistration change;
         change.display_name = "Changed";
         std::vector<std::string> out{code(c.m.start_service(*s)), c.state_becomes(*s, kStateRunning),
                                      code(c.m.delete_service(*s)), code(c.m.start_service(*s)),
                                      code(c.m.change_config(*s, change)), code(c.m.delete_service(*s)),
                                      code(c.create()), code(c.open(kServiceQueryStatus))};
         out.push_back(code(c.m.control_service(*s, kControlStop)));
         out.push_back(c.gone());
         out.push_back(code(c.create()));
         return out;
       },
       {"ok", "state 4", "ok", "1072", "1072", "1072", "1072", "ok", "ok", "gone", "ok"},
       {"ok", "state 4", "ok", "1056", "1072", "1072", "1072", "ok", "ok", "gone", "ok"},
       "wine's manager refuses the start of a running service marked for deletion as already running"},
      {"a stopped service deleted goes at once, and its name can be used again",
       [](Scm& c) {
         auto s = c.create();
         if (!s) return std::vector<std::string>{code(s)};
         return std::vector<std::string>{code(c.m.set_description(*s, "Описание")), code(c.m.delete_service(*s)),
                                         code(c.open(kServiceQueryStatus)), code(c.create())};
       },
       {"ok", "ok", "1060", "ok"}},
  };
  return table;
}

#ifdef _WIN32
constexpr const char* kSystem = "windows";
#else
constexpr const char* kSystem = "linux";
#endif

// The system's manager takes changes from an administrator only: root on Linux, an elevated
// user on Windows (under wine everyone is).
bool may_administer(ServiceManager& m) { return m.open_manager(kManagerConnect | kManagerCreateService).ok(); }

class ServiceManagerContractTest : public ::testing::TestWithParam<std::pair<const char*, MakeBackend>> {};

TEST_P(ServiceManagerContractTest, AnswersAsTheProgramsExpect) {
  for (const Case& c : cases()) {
    std::unique_ptr<Backend> backend = GetParam().second();
    if (!may_administer(backend->manager())) GTEST_SKIP() << "the service manager needs an administrator";
    Scm scm{*backend};
    if (backend->under_wine() && !c.under_wine.empty()) {
      EXPECT_EQ(c.run(scm), c.under_wine) << c.what << " (under wine: " << c.why_wine_differs << ")";
    } else {
      EXPECT_EQ(c.run(scm), c.expected) << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ServiceManagerContractTest,
    ::testing::Values(std::pair<const char*, MakeBackend>{"memory", [] { return std::make_unique<MemoryBackend>(); }},
                      std::pair<const char*, MakeBackend>{kSystem, [] { return std::make_unique<SystemBackend>(); }}),
    [](const auto& info) { return std::string(info.param.first); });

// What only the system's manager does: a real program that may be missing.
class SystemServiceManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!may_administer(backend_.manager())) GTEST_SKIP() << "the service manager needs an administrator";
  }
  SystemBackend backend_;
  Scm scm_{backend_};
};

TEST_F(SystemServiceManagerTest, StartOfAMissingProgramFails) {
  auto s = scm_.create();
  ASSERT_TRUE(s.ok());
  fs::remove(backend_.exe);
  auto started = scm_.m.start_service(*s);
  EXPECT_EQ(code(started) + " " + kind(started), "2 not found");
}

TEST_F(SystemServiceManagerTest, PendingStatesAreSeenUntilTheServiceSettles) {
  auto s = scm_.create(kManagerConnect | kManagerCreateService, "pending");
  ASSERT_TRUE(s.ok()) << code(s);
  EXPECT_EQ(code(scm_.m.start_service(*s)), "ok");
  EXPECT_EQ(scm_.state_becomes(*s, kStateRunning), "state 4");
  EXPECT_EQ(code(scm_.m.control_service(*s, kControlStop)), "ok");
  EXPECT_EQ(scm_.state_becomes(*s, kStateStopPending), "state 3");
  EXPECT_EQ(scm_.state_becomes(*s, kStateStopped), "state 1");
}

TEST_F(SystemServiceManagerTest, AServiceWhoseMainReturnsUnreportedEndsStopped) {
  auto s = scm_.create(kManagerConnect | kManagerCreateService, "main-returns");
  ASSERT_TRUE(s.ok()) << code(s);
  // The start's own answer is the manager's: wine's answers ERROR_SERVICE_REQUEST_TIMEOUT when
  // the service stopped before it ever ran.
  (void)scm_.m.start_service(*s);
  EXPECT_EQ(scm_.state_becomes(*s, kStateStopped), "state 1");
#ifdef _WIN32
  // Windows' dispatcher returns only for a service that said it stopped: the backend says so for
  // it, naming a failure of the service's own.
  auto st = scm_.m.query_status(*s);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(std::to_string(st->win32_exit_code) + " " + std::to_string(st->service_specific_exit_code), "1066 1");
#endif
}

#ifndef _WIN32
// What only the Linux stand-in does: controls that a dispatcher never answers, or that Windows'
// own manager would refuse to pass on.
using LinuxServiceManagerTest = SystemServiceManagerTest;

TEST_F(LinuxServiceManagerTest, AControlThatIsNeverAnsweredEndsAtItsDeadline) {
  // A dispatcher's socket that takes the connection and then does nothing.
  const Paths& paths = backend_.env->paths();
  fs::path sock = paths.machine_path("/run/mirvel-scm") / "HungService.sock";
  fs::create_directories(sock.parent_path());
  int listener = mirvel::testing::listen_unix(sock, 4);
  ASSERT_GE(listener, 0);
  const auto start = std::chrono::steady_clock::now();
  auto answer = send_raw_control(paths, "HungService", kControlInterrogate, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(code(answer), "1062");
  ::close(listener);
}

TEST_F(LinuxServiceManagerTest, ARawControlReachesTheHandlerPastTheManagersRefusal) {
  auto s = scm_.create();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(scm_.m.start_service(*s).ok());
  ASSERT_EQ(scm_.state_becomes(*s, kStateRunning), "state 4");
  EXPECT_EQ(code(scm_.m.control_service(*s, kControlPause)), "1052");
  auto raw = send_raw_control(backend_.env->paths(), kName, kControlPause);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, kCallNotImplemented);
}

#endif

TEST(ServiceDispatcherTest, RefusesAProcessTheManagerDidNotStart) {
  ScratchRoot root;
  const struct {
    const char* what;
    ProcessEnvironment environment;
  } cases[] = {
      {"no marker", root.environment()},
#ifndef _WIN32
      // Windows knows by itself whom it started, and wine lets a process try its dispatcher
      // only once (then ERROR_SERVICE_ALREADY_RUNNING).
      {"started for another service", ProcessEnvironment(root.environment()).set("MIRVEL_SCM_SERVICE", "Other")},
#endif
  };
#ifdef _WIN32
  // The system's own message for the code: wine's words are wine's.
  const std::string refused = "IO error in winapi call: " + os_error_text(1063);
#else
  const std::string refused =
      "IO error in winapi call: The service process could not connect to the service controller. (os error 1063)";
#endif
  for (const auto& c : cases) {
    std::unique_ptr<Env> env = make_system_env(c.environment);
    bool ran = false;
    auto r = env->service_control().start_service_ctrl_dispatcher(kName, [&] { ran = true; });
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().joined(), refused) << c.what;
    EXPECT_FALSE(ran) << c.what;
    EXPECT_EQ(code(env->service_control().register_service_ctrl_handler(kName, [](uint32_t) { return 0u; })),
              "1060")
        << c.what;
  }
}

// The fake's own: what a test drives through it.
TEST(MemoryServiceManagerTest, ABodyDecidesTheStartAndTheControlsAndEveryChangeIsRecorded) {
  testing::MemoryServiceManager fake;
  int stops = 0;
  fake.set_body(kName, {[](ServiceStatusProcess& s) {
                          s.current_state = kStateRunning;
                          s.controls_accepted = kAcceptStop | kAcceptPauseContinue;
                          return ok_status();
                        },
                        [&](uint32_t control, ServiceStatusProcess& s) -> uint32_t {
                          if (control == kControlPause) return kCallNotImplemented;
                          ++stops;
                          s.current_state = kStateStopPending;  // stops later, as the test says
                          return kNoError;
                        }});
  auto m = fake.open_manager(kManagerConnect | kManagerCreateService);
  ServiceRegistration r;
  r.name = kName;
  r.binary_path = "x";
  auto s = fake.create_service(*m, r, kAll);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(fake.start_service(*s).ok());
  EXPECT_EQ(code(fake.control_service(*s, kControlPause)), "120");
  auto stopping = fake.control_service(*s, kControlStop);
  ASSERT_TRUE(stopping.ok());
  EXPECT_EQ(stopping->current_state, kStateStopPending);
  EXPECT_EQ(stops, 1);
  fake.set_status(kName, ServiceStatusProcess{});
  ASSERT_TRUE(fake.delete_service(*s).ok());
  EXPECT_FALSE(fake.service(kName).has_value());
  EXPECT_EQ(fake.events(), (std::vector<std::string>{"create ScmTestService", "start ScmTestService",
                                                      "control ScmTestService 2", "control ScmTestService 1",
                                                      "delete ScmTestService"}));

  fake.set_body("Failing", {[](ServiceStatusProcess&) -> Status { return winapi_error(kServiceRequestTimeout); }, {}});
  r.name = "Failing";
  auto f = fake.create_service(*m, r, kAll);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(code(fake.start_service(*f)), "1053");
  EXPECT_EQ(fake.query_status(*f)->current_state, kStateStopped);

  fake.set_administrator(false);
  EXPECT_EQ(code(fake.open_manager(kManagerCreateService)), "5");
  EXPECT_EQ(code(fake.open_service(*m, "Failing", kServiceStart)), "5");
  EXPECT_EQ(code(fake.open_service(*m, "Failing", kServiceQueryStatus)), "ok");
}

}  // namespace
}  // namespace mirvel::platform

#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/backend_linux.h"
#include "platform/service_control_linux.h"
#include "unix_sockets.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace scm;

std::string code_of(const Error& e) { return e.joined(); }

class ServiceManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager needs root";
    root_ = fs::path(::testing::TempDir()) / ("scm-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("MIRVEL_ROOT", root_.c_str(), 1);
    // A folder with a blank, so the stored command line needs quoting.
    fs::path dir = root_ / "Program Files" / "Test";
    fs::create_directories(dir);
    exe_ = dir / "scm-test-service";
    fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "scm-test-service", exe_);
  }
  void TearDown() override {
    if (root_.empty()) return;
    auto m = scm_.open_manager(kManagerConnect);
    if (m) {
      auto s = scm_.open_service(*m, kName, kServiceStop | kServiceQueryStatus | kServiceDelete);
      if (s) {
        (void)scm_.control_service(*s, kControlStop);
        wait_state(*s, kStateStopped);
        (void)scm_.delete_service(*s);
      }
    }
    ::unsetenv("MIRVEL_ROOT");
    fs::remove_all(root_);
  }

  ServiceHandle create() {
    auto m = scm_.open_manager(kManagerConnect | kManagerCreateService);
    EXPECT_TRUE(m.ok());
    ServiceRegistration r;
    r.name = kName;
    r.display_name = "Test";
    r.start_type = kAutoStart;
    r.binary_path = "\"" + exe_.string() + "\" " + kName;
    auto s = scm_.create_service(*m, r, kServiceStart | kServiceStop | kServiceQueryStatus |
                                            kServiceChangeConfig | kServiceInterrogate | kServicePauseContinue | kServiceDelete);
    EXPECT_TRUE(s.ok()) << (s ? "" : s.error().joined());
    return *s;
  }

  bool wait_state(const ServiceHandle& s, uint32_t state) {
    for (int i = 0; i < 500; ++i) {
      auto st = scm_.query_status(s);
      if (st && st->current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static constexpr const char* kName = "ScmTestService";
  ServiceManager& scm_ = system_service_manager();
  fs::path root_;
  fs::path exe_;
};

TEST_F(ServiceManagerTest, AControlThatIsNeverAnsweredEndsAtItsDeadline) {
  // A dispatcher's socket that takes the connection and then does nothing.
  fs::path sock = machine_path("/run/mirvel-scm") / "HungService.sock";
  fs::create_directories(sock.parent_path());
  int listener = mirvel::testing::listen_unix(sock, 4);
  ASSERT_GE(listener, 0);
  const auto start = std::chrono::steady_clock::now();
  auto answer = send_raw_control("HungService", kControlInterrogate, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(code_of(answer.error()).find("(os error 1062)"), std::string::npos);
  ::close(listener);
}

TEST_F(ServiceManagerTest, StartControlStopAndDelete) {
  ServiceHandle s = create();
  auto stopped = scm_.query_status(s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->current_state, kStateStopped);
  EXPECT_EQ(stopped->process_id, 0u);

  ASSERT_TRUE(scm_.start_service(s).ok());
  ASSERT_TRUE(wait_state(s, kStateRunning));
  auto running = scm_.query_status(s);
  EXPECT_NE(running->process_id, 0u);
  EXPECT_EQ(running->controls_accepted, kAcceptStop | kAcceptShutdown);

  auto again = scm_.start_service(s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(code_of(again.error()),
            "IO error in winapi call: An instance of the service is already running. (os error 1056)");
  auto pause = scm_.control_service(s, kControlPause);
  ASSERT_FALSE(pause.ok());
  EXPECT_NE(code_of(pause.error()).find("(os error 1052)"), std::string::npos);
  auto raw = send_raw_control(kName, kControlPause);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, kCallNotImplemented);
  EXPECT_TRUE(scm_.control_service(s, kControlInterrogate).ok());

  ASSERT_TRUE(scm_.control_service(s, kControlStop).ok());
  ASSERT_TRUE(wait_state(s, kStateStopped));
  auto not_active = scm_.control_service(s, kControlStop);
  ASSERT_FALSE(not_active.ok());
  EXPECT_NE(code_of(not_active.error()).find("(os error 1062)"), std::string::npos);

  ASSERT_TRUE(scm_.delete_service(s).ok());
  auto m = scm_.open_manager(kManagerConnect);
  auto gone = scm_.open_service(*m, kName, kServiceQueryStatus);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(code_of(gone.error()).find("(os error 1060)"), std::string::npos);
}

TEST_F(ServiceManagerTest, CreateTwiceAndDeleteWhileRunning) {
  ServiceHandle s = create();
  auto m = scm_.open_manager(kManagerConnect | kManagerCreateService);
  ServiceRegistration r;
  r.name = kName;
  r.binary_path = exe_.string();
  auto twice = scm_.create_service(*m, r, kServiceStart);
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(code_of(twice.error()).find("(os error 1073)"), std::string::npos);

  ASSERT_TRUE(scm_.start_service(s).ok());
  ASSERT_TRUE(wait_state(s, kStateRunning));
  ASSERT_TRUE(scm_.delete_service(s).ok());  // marked: it still runs
  auto marked = scm_.start_service(s);
  ASSERT_FALSE(marked.ok());
  EXPECT_NE(code_of(marked.error()).find("(os error 1072)"), std::string::npos);
  ASSERT_TRUE(scm_.control_service(s, kControlStop).ok());
  for (int i = 0; i < 500; ++i) {
    auto gone = scm_.open_service(*m, kName, kServiceQueryStatus);
    if (!gone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the service marked for deletion was not removed after it stopped";
}

TEST_F(ServiceManagerTest, StartOfAMissingProgramFails) {
  ServiceHandle s = create();
  fs::remove(exe_);
  auto started = scm_.start_service(s);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(code_of(started.error()).find("(os error 2)"), std::string::npos);
}

TEST(ServiceDispatcherTest, RefusesAProcessTheManagerDidNotStart) {
  ::unsetenv("MIRVEL_SCM_SERVICE");
  bool ran = false;
  auto r = start_service_ctrl_dispatcher("ScmTestService", [&] { ran = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(),
            "IO error in winapi call: The service process could not connect to the service "
            "controller. (os error 1063)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mirvel::platform

#pragma once
// A copy of the real service executable installed in a relocated root ("<root>/install dir", a
// blank so the registration is quoted) with the test doubles of the cores beside it, for the
// tests that run it through the service manager. Skips unless run as root.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/pipes.h"
#include "platform/service_manager.h"
#include "platform/testing/leftover_processes.h"
#include "platform/testing/pipe_dial.h"
#include "platform/testing/runs_as_root.h"
#include "service/core_programs.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_dir.h"
#include "platform/testing/system_processes.h"
#include "platform/testing/test_signing.h"

namespace mirvel::service::testing {

class InstalledServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!platform::testing::runs_as_root()) GTEST_SKIP() << "installing a service needs root";
    root_ = std::make_unique<platform::testing::ScratchDir>();
    std::filesystem::permissions(root_->path(), std::filesystem::perms(0755));
    ::setenv("MIRVEL_ROOT", root_->path().c_str(), 1);
    ::setenv("MIRVEL_FAKE_CORE_RECORDS", (root_->path() / "records").c_str(), 1);
    ::unsetenv("MIRVEL_FAKE_XRAY_SCRIPT");
    ::unsetenv("MIRVEL_FAKE_SING_BOX_SCRIPT");
    // The programs the test starts inherit these variables, and the service manager records the
    // root for the service; the test's own Env reads the same.
    env_ = platform::make_system_env(platform::ProcessEnvironment::of_this_process());
    pipe_ = env_->paths().service_pipe_path();
    install_ = root_->path() / "install dir";
    std::filesystem::create_directories(install_);
    std::filesystem::create_directories(root_->path() / "records");
    std::filesystem::copy_file(bin_ / "mirvel-service", service_exe());
    std::filesystem::copy_file(bin_ / "fake-xray", install_ / xray_file_name());
    std::filesystem::copy_file(bin_ / "fake-sing-box", install_ / singbox_file_name());
  }

  void TearDown() override {
    if (!root_) return;
    using namespace platform::scm;
    auto& m = env_->service_manager();
    if (auto mgr = m.open_manager(kManagerConnect)) {
      if (auto s = m.open_service(*mgr, "MirvelService", kServiceStop | kServiceQueryStatus | kServiceDelete)) {
        (void)m.control_service(*s, kControlStop);
        platform::testing::eventually([&] { return state() == kStateStopped; });
        (void)m.delete_service(*s);
      }
    }
    // A service the manager started again, or its cores, after a step that failed half-way.
    platform::testing::kill_processes_under(env_->processes(), root_->path());
    ::unsetenv("MIRVEL_ROOT");
    ::unsetenv("MIRVEL_FAKE_CORE_RECORDS");
  }

  std::filesystem::path service_exe() const { return install_ / platform::exe_file_name("mirvel-service"); }

  platform::ServiceStatusProcess status() {
    using namespace platform::scm;
    auto& m = env_->service_manager();
    auto mgr = m.open_manager(kManagerConnect);
    if (!mgr) return {};
    auto s = m.open_service(*mgr, "MirvelService", kServiceQueryStatus);
    if (!s) return {};
    auto st = m.query_status(*s);
    return st ? *st : platform::ServiceStatusProcess{};
  }
  uint32_t state() { return status().current_state; }

  // One request line (without its line feed) to the service; the reply or a "<...>" failure.
  std::string call(const std::string& line) {
    using namespace std::chrono_literals;
    platform::PipeDial d = platform::testing::dial_when_up(env_->pipes(), pipe_, 4s);
    if (d.outcome != platform::PipeDialOutcome::connected) return "<unreachable>";
    if (!d.call.send(line + "\n")) return "<send failed>";
    auto reply = d.call.read_line(10s);
    return reply ? *reply : "<no reply>";
  }

  // Runs a program to its end with its output discarded; its exit code, or -1.
  static int run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args) {
    platform::SpawnOptions o{platform::Stdio::null_device, platform::Stdio::null_device,
                             platform::Stdio::null_device};
    auto child = platform::testing::system_processes().spawn(program, args, o);
    if (!child.ok()) return -1;
    std::optional<platform::ExitStatus> ended;
    platform::testing::eventually([&] {
      auto st = child->try_wait();
      if (st.ok() && st->has_value()) ended = **st;
      return ended.has_value();
    }, std::chrono::seconds(60));  // signing the sanitizer build's 80 MB takes long on a busy machine
    return ended ? ended->code : -1;
  }

  // Signs `file` in place through mirvel-sign as `program` of `version`, with the build's
  // development key unless another private key is named.
  void sign(const std::filesystem::path& file, const std::string& program, const std::string& version,
            std::optional<std::filesystem::path> key = std::nullopt) {
    if (!key) key = mirvel::testing::build_signing_key();
    ASSERT_TRUE(key.has_value()) << "no signing key for this build";
    ASSERT_EQ(run_to_end(bin_ / "mirvel-sign",
                         {"sign", "--program", program, "--version", version, key->string(), file.string()}),
              0)
        << file;
  }

  std::string service_log() { return platform::testing::read_file(root_->path() / "var/lib/mirvel-scm/MirvelService.log"); }

  const std::filesystem::path bin_ = MIRVEL_TEST_BIN_DIR;
  std::unique_ptr<platform::testing::ScratchDir> root_;
  std::unique_ptr<platform::Env> env_;
  std::filesystem::path install_;
  std::filesystem::path pipe_;
};

}  // namespace mirvel::service::testing

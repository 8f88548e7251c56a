// End to end: desktop-call, run as a program, against the service's real pipe server and request
// handling, with the test doubles of the cores in a scratch install folder.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel_store.h"
#include "core_processes.h"
#include "core_programs.h"
#include "paths.h"
#include "pipe_call.h"
#include "pipe_server_loop.h"
#include "process.h"
#include "tcp_probe.h"
#include "test_files.h"
#include "wall_clock.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// desktop-call's standard output without the final line feed, and its exit status.
std::pair<std::string, int> desktop_call(const std::string& command, const std::string& arguments) {
  std::string line = std::string(MIRVEL_TEST_BIN_DIR) + "/desktop-call " + command + " '" + arguments + "' 2>/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return {"", -1};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int raw = ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

class DesktopCallServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mde.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("MIRVEL_ROOT", root_.c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("MIRVEL_FAKE_CORE_RECORDS", (root_ / "records").c_str(), 1);
    ::unsetenv("MIRVEL_FAKE_XRAY_SCRIPT");
    ::unsetenv("MIRVEL_FAKE_SING_BOX_SCRIPT");
    platform::ignore_sigpipe();
    for (const char* sub : {"install", "records"}) fs::create_directories(root_ / sub);
    fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "fake-xray", root_ / "install" / xray_file_name());
    fs::copy_file(fs::path(MIRVEL_TEST_BIN_DIR) / "fake-sing-box", root_ / "install" / singbox_file_name());

    store_ = std::make_unique<ChannelStore>(platform::machine_data_dir(), wall_clock_ms);
    site_ = std::make_shared<CoreSite>(CoreSite{root_ / "install" / "mirvel-service", platform::machine_data_dir()});
    deps_ = service_pipe_server_deps();
    deps_.seen_channels = [this] { return store_->seen_channels(); };
    deps_.failed_channels = [this] { return store_->failed_channels(); };
    deps_.install_dir = [this] { return Result<fs::path>(root_ / "install"); };
    auto site = site_;
    deps_.cores.start_core = [site](const ConnectPlan& plan) { return start_core(*site, plan); };
    shared_ = make_service_state();

    auto server = create_pipe(deps_);
    ASSERT_TRUE(server.ok()) << server.error().joined();
    server_ = std::make_unique<platform::PipeServer>(std::move(*server));
    serving_ = true;
    thread_ = std::thread([this] {
      while (serving_) serve_connection(*server_, *shared_, deps_);
      exited_ = true;
    });
  }

  void TearDown() override {
    if (thread_.joinable()) {
      serving_ = false;
      // One more client wakes the server's wait.
      eventually([this] {
        return exited_ ||
               platform::dial_pipe(platform::service_pipe_path()).outcome != platform::PipeDialOutcome::busy;
      });
      thread_.join();
    }
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->state.core) {
        CoreProcesses core = std::move(*shared_->state.core);
        shared_->state.core.reset();
        stop_core(std::move(core));
      }
    }
    ::unsetenv("MIRVEL_ROOT");
    fs::remove_all(root_);
  }

  fs::path root_;
  std::unique_ptr<ChannelStore> store_;
  std::shared_ptr<CoreSite> site_;
  PipeServerDeps deps_;
  ServiceStateRef shared_;
  std::unique_ptr<platform::PipeServer> server_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> exited_{false};
  std::thread thread_;
};

TEST_F(DesktopCallServiceTest, ConnectBringsTheLocalProxyUpThenStatusAndDisconnect) {
  auto [down, down_status] = desktop_call("vpn_status", "{}");
  EXPECT_EQ(down, R"({"state":"disconnected"})");
  EXPECT_EQ(down_status, 0);

  const std::string connect =
      R"({"subscription":"trojan://secret@127.0.0.1:443?sni=t.example#Test\nnot a link","country":"Test",)"
      R"("proxyOnly":true,"bypassApps":[],"sites":[],"onlyListed":false})";
  auto [connected, status] = desktop_call("vpn_connect", connect);
  EXPECT_EQ(status, 0);
  auto reply = nlohmann::json::parse(connected, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << connected;
  EXPECT_EQ(reply["state"], "connected") << connected;
  EXPECT_EQ(reply["proxy_port"], 10809) << connected;
  // The test double of xray listens where its configuration says.
  EXPECT_TRUE(eventually([] {
    return platform::tcp_connect_and_close(*platform::parse_ip_literal("127.0.0.1", 10809), 500ms);
  })) << "no local proxy on 10809";

  auto [polled, polled_status] = desktop_call("vpn_status", "{}");
  EXPECT_EQ(polled, connected);
  EXPECT_EQ(polled_status, 0);

  auto [disconnected, disconnected_status] = desktop_call("vpn_disconnect", "{}");
  EXPECT_EQ(disconnected, R"({"state":"disconnected"})");
  EXPECT_EQ(disconnected_status, 0);
}

}  // namespace
}  // namespace mirvel::service

// End to end: desktop-call, run as a program, against the service's real pipe server and request
// handling, with the test doubles of the cores in a scratch install folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "harness/in_process_service.h"
#include "platform/testing/test_env.h"
#include "platform/process.h"
#include "platform/network.h"
#include "harness/core_doubles.h"
#include "platform/testing/eventually.h"
#include "platform/testing/relocated_environment.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::eventually;

// desktop-call's standard output without the final line feed, and its exit status. It finds the
// service's socket under `root`, as the in-process service does.
std::pair<std::string, int> desktop_call(const fs::path& root, const std::string& command,
                                         const std::string& arguments) {
  std::string line = "env MIRVEL_ROOT=" + root.string() + " TMPDIR=" + root.string() + " HOME=" + root.string() +
                     " XDG_CONFIG_HOME=" + (root / "config").string() + " " + std::string(MIRVEL_TEST_BIN_DIR) +
                     "/desktop-call " + command + " '" + arguments + "' 2>/dev/null";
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
    testing::set_core_double_variables(root_.path());
    platform::ignore_sigpipe();
    for (const char* sub : {"install", "records"}) fs::create_directories(root_.path() / sub);
    testing::install_core_doubles(root_.path() / "install");
    service_ = std::make_unique<testing::InProcessService>(env_, root_.path() / "install");
    service_->start();
  }

  void TearDown() override { service_.reset(); }

  std::pair<std::string, int> desktop_call(const std::string& command, const std::string& arguments) {
    return service::desktop_call(root_.path(), command, arguments);
  }

  platform::testing::ScratchDir root_;
  platform::testing::TestEnv env_{platform::testing::relocated_environment(root_.path()), platform::testing::TestPipes::system};
  std::unique_ptr<testing::InProcessService> service_;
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
  EXPECT_TRUE(eventually([this] { return platform::probe_loopback_port(env_.network(), 10809, 500ms); }))
      << "no local proxy on 10809";

  auto [polled, polled_status] = desktop_call("vpn_status", "{}");
  EXPECT_EQ(polled, connected);
  EXPECT_EQ(polled_status, 0);

  auto [disconnected, disconnected_status] = desktop_call("vpn_disconnect", "{}");
  EXPECT_EQ(disconnected, R"({"state":"disconnected"})");
  EXPECT_EQ(disconnected_status, 0);
}

}  // namespace
}  // namespace mirvel::service

// End to end: desktop-call, run as a program, against the service's real pipe server and request
// handling, with the test doubles of the cores in a scratch install folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>

#include "core/pipe_request.h"
#include "core/subscription.h"
#include "desktop/command_dispatcher.h"
#include "desktop/device_identity.h"
#include "desktop/service_client.h"
#include "desktop/task_pool.h"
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

// The page's command run in-process, as the shell runs it, against the in-process service.
class NoWindow : public desktop::ShellControl {
public:
  void hide_window(const std::string&, std::function<void(Status)> done) override { done(Error("no window")); }
  void request_exit(int) override {}
};

// A VLESS REALITY share link as subscriptions carry them, the same length for every i below
// 10,000, each on a port of its own so the chosen channels tell which links reached the service.
std::string reality_link(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%05d", i);
  return "vless://0b6f1a2c-3d4e-4f50-8a6b-7c8d9e0f1a2b@127.0.0.1:" + std::to_string(30000 + i) +
         "?encryption=none&security=reality&sni=www.microsoft.com&fp=chrome"
         "&pbk=Zl3s9vQxJ2mKp8RtYw5nBc7dEf0gHi4jLk6oPq1rSs2&sid=6ba85179e30d4fc2&type=tcp"
         "&flow=xtls-rprx-vision&spx=%2F" + std::string(15, 'x') + "#%F0%9F%87%AB%F0%9F%87%AE%20Reality%20" + number;
}

std::set<int> config_ports(const fs::path& config) {
  std::ifstream in(config);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  std::set<int> ports;
  if (!doc.is_object()) return ports;
  for (const auto& outbound : doc.value("outbounds", nlohmann::json::array())) {
    if (outbound.value("protocol", "") != "vless") continue;
    for (const auto& server : outbound["settings"].value("vnext", nlohmann::json::array())) ports.insert(server.value("port", 0));
  }
  return ports;
}

class BigSubscriptionTest : public DesktopCallServiceTest {
protected:
  desktop::Answer vpn_connect(const std::string& subscription, const std::vector<std::string>& apps = {}) {
    nlohmann::json arguments = {{"subscription", subscription}, {"country", ""},   {"proxyOnly", true},
                                {"bypassApps", apps},           {"sites", nlohmann::json::array()}, {"onlyListed", false}};
    auto parsed = json::parse(arguments.dump());
    std::optional<desktop::Answer> answer;
    desktop::Invocation call("vpn_connect", std::move(parsed).value(), std::nullopt,
                             [&answer](desktop::Answer a) { answer = std::move(a); });
    desktop::CommandHost host{shell_, tasks_, env_};
    EXPECT_TRUE(desktop::dispatch_command(std::move(call), host));
    return answer.value_or(desktop::Answer{false, "<no answer>"});
  }

  // The text of app.log's last line, without its stamp.
  std::string last_log_line() {
    auto folder = desktop::app_data_dir(env_);
    if (!folder) return "<no data folder>";
    std::ifstream in(*folder / "app.log");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    const size_t text = last.find(' ', last.find(' ') + 1);
    return text == std::string::npos ? last : last.substr(text + 1);
  }

  NoWindow shell_;
  desktop::TaskPool tasks_;
};

// Every size connects: the first links in the page's order, as many as fit the service's line,
// are sent, and the service chooses its channels among them; 365 of these links fill the line.
TEST_F(BigSubscriptionTest, EverySizeConnectsOverTheFirstLinksThatFitTheLine) {
  constexpr int kFitting = 365;
  for (int links : {12, 365, 366, 1000, 10000}) {
    SCOPED_TRACE(std::to_string(links) + " links");
    std::string subscription;
    for (int i = 0; i < links; ++i) subscription += (i ? "\n" : "") + reality_link(i);
    const int before = testing::xray_starts(root_.path() / "records");
    // The line the service gets: the first links, as many as fit.
    auto line = desktop::connect_line(decode_subscription(subscription), "", true, {}, {}, false);
    ASSERT_TRUE(line.has_value());
    EXPECT_LE(line->text.size() + 1, pipe::MAX_REQUEST_BYTES);
    auto sent_nodes = nlohmann::json::parse(line->text)["nodes"];
    ASSERT_EQ(sent_nodes.size(), size_t(std::min(links, kFitting)));
    EXPECT_EQ(line->nodes, sent_nodes.size());
    EXPECT_EQ(sent_nodes.back()["raw"], reality_link(std::min(links, kFitting) - 1));

    desktop::Answer answer = vpn_connect(subscription);
    ASSERT_TRUE(answer.ok) << answer.json;
    auto reply = nlohmann::json::parse(answer.json, nullptr, false);
    EXPECT_EQ(reply["state"], "connected") << answer.json;
    // app.log tells what went out, not what the page handed over.
    const std::string sent_line = links > kFitting ? "служба: отдаю 365 каналов из " + std::to_string(links) +
                                                         " - остальные не поместились в запрос"
                                                   : "служба: отдаю " + std::to_string(links) + " каналов";
    EXPECT_EQ(last_log_line(), sent_line);

    ASSERT_EQ(testing::xray_starts(root_.path() / "records"), before + 1);
    std::set<int> ports = config_ports(root_.path() / "records" / ("xray-" + std::to_string(before + 1) + ".config"));
    EXPECT_EQ(ports.size(), 12u);
    const int sent = std::min(links, kFitting);
    for (int port : ports) {
      EXPECT_LT(port - 30000, sent) << "port " << port << " is of a link beyond the line";
    }
  }
}

// Lists of programs that leave no room for even one server: a message of its own, and the
// service is not asked (it still answers, and nothing was started).
TEST_F(BigSubscriptionTest, ARequestThatCannotFitIsToldSoAndNotSent) {
  std::vector<std::string> apps(3000, std::string(100, 'a') + ".exe");
  desktop::Answer answer = vpn_connect(reality_link(1), apps);
  ASSERT_TRUE(answer.ok) << answer.json;
  auto reply = nlohmann::json::parse(answer.json, nullptr, false);
  EXPECT_EQ(reply["state"], "error") << answer.json;
  EXPECT_EQ(reply["code"], "request_too_large") << answer.json;
  EXPECT_NE(reply["state"], "service-down");
  EXPECT_EQ(testing::xray_starts(root_.path() / "records"), 0);
  auto [status, code] = desktop_call("vpn_status", "{}");
  EXPECT_EQ(status, R"({"state":"disconnected"})");
}

}  // namespace
}  // namespace mirvel::service

// The service's round on its pipe, over the in-memory pipe: who is served, what is logged, and
// what a client whose request goes wrong gets. The same round over the real socket is in
// ports/pipe_service_test.cpp.

#include "service/pipe_server_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/server_node_json.h"
#include "service/tests/fake_core_control.h"
#include "platform/testing/test_env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_processes.h"
#include "platform/os_error.h"

namespace mirvel::service {
namespace {

using namespace std::chrono_literals;
using platform::testing::MemoryPipePeer;

const std::string kStatus = "{\"cmd\":\"status\"}\n";
const std::string kUpdate =
    R"({"cmd":"update","version":"2.0","app_path":"/tmp/a","app_sha256":")" + std::string(64, 'A') +
    R"(","service_path":"/tmp/s","service_sha256":")" + std::string(64, 'b') + "\"}\n";

class PipeServerLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(install_);
    std::ofstream(install_ / platform::exe_file_name("mirvel-desktop")) << "";
    deps_ = service_pipe_server_deps(env_, service_channel_store(env_));
    deps_.pipe.line_time_limit = 300ms;
    deps_.seen_channels = [] { return std::vector<std::string>{}; };
    deps_.failed_channels = [] { return std::vector<std::string>{}; };
    deps_.install_dir = [this] { return Result<std::filesystem::path>(install_); };
    deps_.cores = cores_.control();
    deps_.update.swap_in_update = [this](const pipe::UpdateRequest& u) {
      updates_.push_back(u.version);
      return Result<UpdateFlags>(UpdateFlags{false, false});
    };
    deps_.update.run_update = [](bool, std::stop_token) {};
    auto server = create_pipe(deps_);
    ASSERT_TRUE(server.ok()) << server.error().joined();
    server_ = std::move(server).value();
  }

  // A client once the server waits for one (from one accept to the next it is busy).
  platform::PipeDial dial_ready() {
    platform::PipeDial d;
    platform::testing::eventually([&] {
      d = env_.pipes().dial(deps_.pipe.path);
      return d.outcome != platform::PipeDialOutcome::busy;
    });
    EXPECT_EQ(d.outcome, platform::PipeDialOutcome::connected) << d.error;
    return d;
  }

  // `rounds` rounds of the server while one client sends `bytes`: its reply and what the service
  // logged meanwhile.
  std::pair<std::string, std::string> round(const std::string& bytes, int rounds = 1) {
    ::testing::internal::CaptureStderr();
    std::thread serving([&] {
      for (int i = 0; i < rounds; ++i) serve_connection(*server_, *shared_, deps_);
    });
    auto d = dial_ready();
    (void)d.call.send(bytes);  // a refused client may find the server gone before it is written
    auto reply = d.call.read_line(5s);
    serving.join();
    std::string log = ::testing::internal::GetCapturedStderr();
    return {reply ? *reply : "<no line>", log};
  }

  platform::testing::TestEnv env_;
  platform::testing::MemoryPipes& pipes_ = env_.memory_pipes();
  std::filesystem::path install_ = env_.scratch().dir() / "install";
  testing::FakeCores cores_;
  ServiceStateRef shared_ = make_service_state();
  PipeServerDeps deps_;
  std::unique_ptr<platform::PipeServer> server_;
  std::vector<std::string> updates_;
};

// Whom the pipe lets in follows the account the environment says the service runs as, so a
// service under LocalSystem (root) and one in a person's console are both served by their own rule.
TEST(ServicePipeServerDepsTest, ThePipesSecurityFollowsTheAccountTheEnvironmentNames) {
  platform::testing::TestEnv env;
  struct WithProcesses : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    platform::testing::FakeProcesses table{target().processes()};
    platform::Processes& processes() override { return table; }
  } wrapped(env);
  for (bool system : {true, false}) {
    SCOPED_TRACE(system);
    wrapped.table.set_system_account(system);
    const PipeServerDeps deps = service_pipe_server_deps(wrapped, service_channel_store(wrapped));
    EXPECT_EQ(deps.pipe.security, system ? SYSTEM_PIPE_SECURITY : PIPE_SECURITY);
  }
}

TEST_F(PipeServerLoopTest, ServesThePeersTheRuleAllowsAndLogsTheRefusedOnes) {
  const struct {
    const char* name;
    platform::PipePeerAccount account;
    std::string reply, log;
  } cases[] = {
      {"a signed-in person", {false, true}, "{\"state\":\"disconnected\"}\n", ""},
      {"the service's own user", {true, false}, "{\"state\":\"disconnected\"}\n", ""},
      {"a system account", {false, false}, "", "соединение не обслужено: доступ к каналу запрещён пользователю 65534\n"},
  };
  for (const auto& c : cases) {
    MemoryPipePeer peer;
    peer.account = c.account;
    peer.user = "65534";
    pipes_.set_peer(peer);
    auto [reply, log] = round(kStatus);
    EXPECT_EQ(reply, c.reply) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
  auto connections = pipes_.connections();
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_TRUE(connections[0].accepted && connections[1].accepted);
  EXPECT_TRUE(connections[2].refused);
  EXPECT_EQ(connections[2].replied, "");
}

TEST_F(PipeServerLoopTest, AnUpdateIsHandedOnOnlyFromTheInstalledDesktopProgram) {
  const std::string refused =
      R"({"state":"error","code":"update_failed","message":"запрос на обновление пришёл не от установленного приложения Mirvel"})" "\n";
  const struct {
    const char* name;
    std::optional<std::filesystem::path> executable;
    std::string reply;
  } cases[] = {
      {"the installed program", install_ / platform::exe_file_name("mirvel-desktop"),
       R"({"state":"error","code":"already_current","message":"эта версия уже установлена"})" "\n"},
      {"a program elsewhere", env_.scratch().dir() / "install", refused},
      {"a program that cannot be told",
       std::nullopt,
       R"({"state":"error","code":"update_failed","message":"запрос на обновление пришёл не от установленного приложения Mirvel: не удалось узнать программу клиента"})" "\n"},
  };
  for (const auto& c : cases) {
    MemoryPipePeer peer;
    peer.executable = c.executable;
    pipes_.set_peer(peer);
    EXPECT_EQ(round(kUpdate).first, c.reply) << c.name;
  }
  EXPECT_EQ(updates_, std::vector<std::string>{"2.0"});
}

TEST_F(PipeServerLoopTest, ARequestThatDoesNotComeOrAReplyThatDoesNotGoIsLogged) {
  // Silent: given up at the line's limit.
  auto silent = round("{\"cmd\":");
  EXPECT_EQ(silent.first, "");
  EXPECT_EQ(silent.second,
            "соединение не обслужено: не удалось прочитать сообщение канала: " +
                platform::os_error_text(ErrorKind::timed_out) + "\n");

  env_.plan().fail_nth(platform::testing::kPipesFacility, "write_all", 1, {.message = "сломано"});
  auto unsent = round(kStatus);
  EXPECT_EQ(unsent.first, "");
  EXPECT_EQ(unsent.second.rfind("ответ не ушёл: ", 0), 0u) << unsent.second;
  EXPECT_NE(unsent.second.find("сломано"), std::string::npos) << unsent.second;

  // A failed accept is logged and the next round serves the client.
  env_.plan().fail_nth(platform::testing::kPipesFacility, "accept", 1, {.message = "нет клиента"});
  auto after = round(kStatus, 2);
  EXPECT_EQ(after.first, "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(after.second, "соединение не обслужено: нет клиента\n");
}

TEST_F(PipeServerLoopTest, TheLoopServesUntilAStopEndsItsWaitForALineUnlogged) {
  server_.reset();
  deps_.pipe.line_time_limit = 10s;
  deps_.pipe.short_line_time_limit = 10s;
  std::stop_source stop;
  ::testing::internal::CaptureStderr();
  std::thread loop([&] { pipe_server_loop(shared_, deps_, stop.get_token()); });
  // A client that sends nothing holds the server in its read until the stop.
  platform::PipeDial silent;
  ASSERT_TRUE(platform::testing::eventually([&] {
    silent = env_.pipes().dial(deps_.pipe.path);
    return silent.outcome == platform::PipeDialOutcome::connected;
  }));
  auto start = std::chrono::steady_clock::now();
  {
    auto stopper = platform::testing::meanwhile(50ms, [&] { stop.request_stop(); });
    loop.join();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*silent.call.read_line(1s), "");  // closed without a reply
}

// Lines are read side by side, one client on each instance; the requests are prepared and
// carried out one at a time: a connect whose host names are still being looked up keeps the next
// one's preparation waiting, since each writes the cores' configurations for its own dispatch.
TEST_F(PipeServerLoopTest, RequestsReadSideBySideArePreparedAndCarriedOutOneAtATime) {
  server_.reset();
  std::mutex mu;
  std::vector<std::string> looked_up;
  platform::testing::Gate first_resolved;
  deps_.resolve_host_ip = [&](const std::string& host, uint16_t) -> std::optional<std::string> {
    {
      std::lock_guard lock(mu);
      looked_up.push_back(host);
    }
    if (host == "a.example") first_resolved.wait();
    return "203.0.113.7";
  };
  auto looked_up_now = [&] {
    std::lock_guard lock(mu);
    return looked_up;
  };
  auto connect = [](const std::string& remark, const std::string& host) {
    ServerNode node;
    node.id = node.remark = remark;
    node.address = host;
    node.port = 443;
    node.protocol = Trojan{"p", "example.org"};
    node.raw = "trojan://" + remark;
    nlohmann::json line = {{"cmd", "connect"}, {"nodes", std::vector<ServerNode>{node}}, {"country", remark},
                           {"proxy_only", true}};
    return line.dump() + "\n";
  };
  std::stop_source stop;
  std::thread loop([&] { pipe_server_loop(shared_, deps_, stop.get_token()); });
  platform::PipeDial a, b, quiet;
  ASSERT_TRUE(platform::testing::eventually([&] {
    a = env_.pipes().dial(deps_.pipe.path);
    return a.outcome == platform::PipeDialOutcome::connected;
  }));
  // A client that only holds its instance, beside both.
  quiet = dial_ready();
  ASSERT_TRUE(a.call.send(connect("A", "a.example")).ok());
  ASSERT_TRUE(platform::testing::eventually([&] { return looked_up_now().size() == 1; }));
  b = dial_ready();
  ASSERT_TRUE(b.call.send(connect("B", "b.example")).ok());
  EXPECT_TRUE(platform::testing::nothing_happens_for(300ms, [&] { return looked_up_now().size() > 1; }));
  first_resolved.open();
  auto reply_a = a.call.read_line(5s), reply_b = b.call.read_line(5s);
  ASSERT_TRUE(reply_a.ok() && reply_b.ok());
  EXPECT_NE(reply_a->find(R"("state":"connected","node":"A")"), std::string::npos) << *reply_a;
  EXPECT_NE(reply_b->find(R"("state":"connected","node":"B")"), std::string::npos) << *reply_b;
  EXPECT_EQ(looked_up_now(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(cores_.started, (std::vector<std::string>{"A", "B"}));
  stop.request_stop();
  loop.join();
}

// The pause between two tries runs on the service's clock: a pipe that cannot be made is made at
// the next try, and a stop during the pause ends the loop without another try.
TEST_F(PipeServerLoopTest, APipeThatCannotBeMadeIsMadeAfterThePauseUnlessAStopComesFirst) {
  server_.reset();
  platform::testing::FakeClock& clock = env_.fake_clock();
  deps_.clock = &clock;
  const std::string refused = "канал не создан: адрес занят\n";

  env_.plan().fail_nth(platform::testing::kPipesFacility, "create_server", 1, {.message = "адрес занят"});
  ::testing::internal::CaptureStderr();
  std::stop_source stop;
  std::thread loop([&] { pipe_server_loop(shared_, deps_, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(env_.pipes().dial(deps_.pipe.path).outcome, platform::PipeDialOutcome::unreachable);
  clock.advance(PIPE_RETRY_DELAY);
  platform::PipeDial client;
  ASSERT_TRUE(platform::testing::eventually([&] {
    client = env_.pipes().dial(deps_.pipe.path);
    return client.outcome == platform::PipeDialOutcome::connected;
  }));
  ASSERT_TRUE(client.call.send(kStatus).ok());
  EXPECT_EQ(*client.call.read_line(5s), "{\"state\":\"disconnected\"}\n");
  stop.request_stop();
  loop.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), refused);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{PIPE_RETRY_DELAY});

  env_.plan().fail_every(platform::testing::kPipesFacility, "create_server", {.message = "адрес занят"});
  const int tries = env_.plan().calls(platform::testing::kPipesFacility, "create_server");
  ::testing::internal::CaptureStderr();
  std::stop_source second;
  std::thread waiting([&] { pipe_server_loop(shared_, deps_, second.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  second.request_stop();
  waiting.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), refused);
  EXPECT_EQ(env_.plan().calls(platform::testing::kPipesFacility, "create_server"), tries + 1);
}

}  // namespace
}  // namespace mirvel::service

#include "desktop/service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <deque>

#include "core/service_name.h"
#include "platform/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/scripted_pipe_server.h"
#include "platform/testing/test_env.h"
#include "service/pipe_server_loop.h"
#include "service/service_state.h"

namespace mirvel::desktop {
namespace {

using namespace tunnel;

// A transport that answers from a script and records what it was asked.
struct FakeService {
  std::deque<Result<std::string>> replies;
  std::vector<std::string> requests;
  std::vector<std::chrono::milliseconds> sleeps;

  PipeTransport transport() {
    return PipeTransport{
        [this](std::string_view request) -> Result<std::string> {
          requests.emplace_back(request);
          if (replies.empty()) return mirvel::Error("no service");
          Result<std::string> r = std::move(replies.front());
          replies.pop_front();
          return r;
        },
        [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
    };
  }
};

Result<std::string> down() { return mirvel::Error("unreachable"); }
// Every instance of the pipe serves another client.
Result<std::string> busy() { return mirvel::Error("all pipe instances are busy", ErrorKind::busy); }

TEST(ServiceClientTest, ReadsReplyLines) {
  const std::optional<TunnelStatus> bad = Error{"bad_response", "служба ответила неразборчиво"};
  const struct {
    std::string line;
    std::optional<TunnelStatus> status;  // nothing: ServiceDown
  } cases[] = {
      {"{\"state\":\"disconnected\"}\n", Disconnected{}},
      {" {\"state\":\"connecting\"} \r\n", Connecting{}},
      {"\u00A0{\"state\":\"disconnected\",\"x\":1,\"x\":[2]}\u3000", Disconnected{}},
      {"{\"node\":\"DE\",\"state\":\"connected\"}", Connected{"DE", std::nullopt}},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":10809}", Connected{"DE", 10809}},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":null}", Connected{"DE", std::nullopt}},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":0}", Connected{"DE", 0}},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":10809,\"proxy_pid\":4294967295}",
       Connected{"DE", 10809, 4294967295u}},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_pid\":null}", Connected{"DE", std::nullopt}},
      {"{\"state\":\"error\",\"code\":\"no_nodes\",\"message\":\"нет\"}", Error{"no_nodes", "нет"}},
      {"{\"state\":\"updating\",\"version\":\"0.2\",\"tunnel_drops\":true}", Updating{"0.2", true}},
      {"{\"state\":\"service-down\"}", ServiceDown{}},
      {"", bad},
      {"\n", bad},
      {"{\"state\":\"disconnected\"}x", bad},
      {"{\"state\":\"disconnected\"}{}", bad},
      {"[\"disconnected\"]", bad},
      {"{}", bad},
      {"{\"state\":\"Connected\",\"node\":\"DE\"}", bad},
      {"{\"state\":1}", bad},
      {"{\"state\":\"disconnected\",\"state\":\"disconnected\"}", bad},
      {"{\"state\":\"connected\"}", bad},
      {"{\"state\":\"connected\",\"node\":\"a\",\"node\":\"b\"}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":65536}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":-1}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":10809.0}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":\"10809\"}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":1,\"proxy_port\":1}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_pid\":4294967296}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_pid\":\"42\"}", bad},
      {"{\"state\":\"connected\",\"node\":\"DE\",\"proxy_pid\":1,\"proxy_pid\":1}", bad},
      {"{\"state\":\"error\",\"code\":\"no_nodes\"}", bad},
      {"{\"state\":\"updating\",\"version\":\"0.2\"}", bad},
      {"{\"state\":\"updating\",\"version\":\"0.2\",\"tunnel_drops\":1}", bad},
      {"{\"state\":\"disconnected\",\"x\":\"\xFF\"}", std::nullopt},  // not UTF-8: service down
  };
  for (const auto& c : cases) {
    FakeService service;
    service.replies.push_back(c.line);
    TunnelStatus got = pipe_request("{}", service.transport());
    EXPECT_EQ(got, c.status.value_or(ServiceDown{})) << c.line;
  }
}

// Once more after a pause when the service is down; while every instance of the pipe is busy
// with other clients, up to PIPE_BUSY_WAIT in such pauses (the service's bound on a short line
// frees an instance within it).
TEST(ServiceClientTest, RetriesOnceWhenTheServiceIsDownAndWaitsWhileItIsBusy) {
  const std::string connected = "{\"state\":\"connected\",\"node\":\"DE\"}";
  const size_t most = PIPE_BUSY_WAIT / PIPE_RETRY_DELAY_MS;  // pauses while busy
  std::vector<Result<std::string>> busy_then_free(most, busy());
  busy_then_free.push_back(connected);
  const std::string service_down = "{\"state\":\"service-down\"}";
  using Call = std::function<TunnelStatus(const PipeTransport&)>;
  const Call status = [](const PipeTransport& t) { return request_status(t); };
  const Call connect = [](const PipeTransport& t) {
    return request_connect("trojan://p@h:1", "DE", false, {}, {}, false, t);
  };
  const Call update = [](const PipeTransport& t) { return request_update("1", "a", "b", "c", "d", t); };
  const Call disconnect = [](const PipeTransport& t) { return request_disconnect(t); };
  const struct {
    std::string name;
    Call call;
    std::vector<Result<std::string>> replies;
    size_t attempts;
    TunnelStatus status;
  } cases[] = {
      {"status, down twice", status, {down(), down()}, 2, ServiceDown{}},
      {"status, down then up", status, {down(), connected}, 2, Connected{"DE", std::nullopt}},
      {"status, a service-down reply", status, {service_down, connected}, 2, Connected{"DE", std::nullopt}},
      {"status, a bad reply is final", status, {std::string("?"), connected}, 1,
       Error{"bad_response", "служба ответила неразборчиво"}},
      {"status, invalid UTF-8 counts as down", status, {std::string("\xC3"), connected}, 2,
       Connected{"DE", std::nullopt}},
      {"disconnect, down then up", disconnect, {down(), std::string("{\"state\":\"disconnected\"}")}, 2,
       Disconnected{}},
      {"connect, down then up", connect, {down(), connected}, 2, Connected{"DE", std::nullopt}},
      {"update, never retried", update, {down(), connected}, 1, ServiceDown{}},
      {"busy, then free", status, {busy(), busy(), busy(), connected}, 4, Connected{"DE", std::nullopt}},
      {"free at the last try", status, busy_then_free, most + 1, Connected{"DE", std::nullopt}},
      {"busy past the wait", status, std::vector<Result<std::string>>(most + 5, busy()), most + 1, ServiceDown{}},
      {"busy, then gone", disconnect, {busy(), down(), connected}, 2, ServiceDown{}},
      {"gone, then busy, then free", connect, {down(), busy(), connected}, 3, Connected{"DE", std::nullopt}},
      {"update, never retried while busy", update, {busy(), connected}, 1, ServiceDown{}},
  };
  for (const auto& c : cases) {
    FakeService service;
    for (const auto& r : c.replies) service.replies.push_back(r);
    EXPECT_EQ(c.call(service.transport()), c.status) << c.name;
    EXPECT_EQ(service.requests.size(), c.attempts) << c.name;
    for (const std::string& again : service.requests) EXPECT_EQ(again, service.requests[0]) << c.name;
    EXPECT_EQ(service.sleeps, std::vector<std::chrono::milliseconds>(c.attempts - 1, PIPE_RETRY_DELAY_MS)) << c.name;
  }
}

TEST(ServiceClientTest, EmptySubscriptionNeverReachesTheService) {
  for (const char* subscription : {"", "  \n", "vmess://x", "bm90IGEgbGluaw=="}) {
    FakeService service;
    EXPECT_EQ(request_connect(subscription, "DE", true, {"a"}, {}, true, service.transport()),
              TunnelStatus(Error{"empty_subscription", "в подписке нет ни одного канала"}));
    EXPECT_TRUE(service.requests.empty());
  }
}

TEST(ServiceClientTest, RequestTextsHaveSortedKeys) {
  FakeService service;
  const std::string subscription =
      "vless://u@h:1?sni=s&type=ws#Герм\ntrojan://p@[::1]:2\nhysteria2://pw@x:3?insecure=1&obfs=salamander&obfs-password=o";
  (void)request_connect(subscription, " DE ", true, {"tg.exe", "Ü"}, {}, false, service.transport());
  (void)request_update("0.2", "/t/a", "AB", "/t/s", "cd", service.transport());
  (void)request_status(service.transport());
  (void)request_disconnect(service.transport());
  ASSERT_EQ(service.requests.size(), 7u);  // all but the update were tried twice
  EXPECT_EQ(service.requests[0],
            "{\"bypass_apps\":[\"tg.exe\",\"Ü\"],\"cmd\":\"connect\",\"country\":\" DE \",\"nodes\":["
            "{\"address\":\"h\",\"id\":\"u\",\"port\":1,\"protocol\":{\"Vless\":{\"authority\":\"\","
            "\"fingerprint\":\"\",\"flow\":\"\",\"host\":\"\",\"network\":\"ws\",\"path\":\"\",\"public_key\":\"\","
            "\"service_name\":\"\",\"short_id\":\"\",\"sni\":\"s\",\"uuid\":\"u\"}},"
            "\"raw\":\"vless://u@h:1?sni=s&type=ws#Герм\",\"remark\":\"Герм\"},"
            "{\"address\":\"[::1]\",\"id\":\"p\",\"port\":2,\"protocol\":{\"Trojan\":{\"password\":\"p\","
            "\"sni\":\"[::1]\"}},\"raw\":\"trojan://p@[::1]:2\",\"remark\":\"[::1]\"},"
            "{\"address\":\"x\",\"id\":\"pw\",\"port\":3,\"protocol\":{\"Hysteria2\":{\"insecure\":true,"
            "\"obfs_password\":\"o\",\"password\":\"pw\",\"sni\":\"x\"}},"
            "\"raw\":\"hysteria2://pw@x:3?insecure=1&obfs=salamander&obfs-password=o\",\"remark\":\"x\"}],"
            "\"only_listed\":false,\"proxy_only\":true,\"sites\":[]}");
  EXPECT_EQ(service.requests[2],
            "{\"app_path\":\"/t/a\",\"app_sha256\":\"AB\",\"cmd\":\"update\",\"service_path\":\"/t/s\","
            "\"service_sha256\":\"cd\",\"version\":\"0.2\"}");
  EXPECT_EQ(service.requests[3], "{\"cmd\":\"status\"}");
  EXPECT_EQ(service.requests[5], "{\"cmd\":\"disconnect\"}");
}

// The owner check of the system proxy believes only a process the service names for the port.
TEST(ServiceClientTest, TheProxyCoresProcessIsTheOneNamedForThePort) {
  const struct {
    const char* what;
    std::string reply;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"named for the port", R"({"state":"connected","node":"DE","proxy_port":10809,"proxy_pid":4242})", 4242},
      {"named for another port", R"({"state":"connected","node":"DE","proxy_port":10810,"proxy_pid":4242})", {}},
      {"tunnel mode", R"({"state":"connected","node":"DE","proxy_pid":4242})", {}},
      {"an older service, naming none", R"({"state":"connected","node":"DE","proxy_port":10809})", {}},
      {"not connected", R"({"state":"connecting"})", {}},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.replies.push_back(c.reply + "\n");
    EXPECT_EQ(request_proxy_core_pid(10809, service.transport()), c.pid) << c.what;
    EXPECT_EQ(service.requests, (std::vector<std::string>{R"({"cmd":"status","proxy_pid":true})"})) << c.what;
  }
}

TEST(ServiceClientTest, StatusAnswersToThePage) {
  const std::pair<TunnelStatus, std::string> cases[] = {
      {Disconnected{}, "{\"state\":\"disconnected\"}"},
      {Connecting{}, "{\"state\":\"connecting\"}"},
      {Connected{"Германия", std::nullopt}, "{\"state\":\"connected\",\"node\":\"Германия\",\"proxy_port\":null}"},
      {Connected{"DE", 10809}, "{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":10809}"},
      // The core's process is the desktop program's business, not the page's.
      {Connected{"DE", 10809, 4242}, "{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":10809}"},
      {Error{"no_nodes", "x"}, "{\"state\":\"error\",\"code\":\"no_nodes\",\"message\":\"x\"}"},
      {Updating{"0.2", false}, "{\"state\":\"updating\",\"version\":\"0.2\",\"tunnel_drops\":false}"},
      {ServiceDown{}, "{\"state\":\"service-down\"}"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(respond_status(status), json);
}

// Against a server on the service's pipe, under a scratch root: the in-memory pipe, and the
// system's socket for the one test that the real exchange works end to end.
class ServiceClientPipeTest : public ::testing::Test {
protected:
  PipeTransport transport() { return system_pipe_transport(env_); }

  platform::testing::TestEnv env_;
  platform::testing::MemoryPipes& pipes_ = env_.memory_pipes();
  std::filesystem::path path_ = env_.paths().service_pipe_path();
};

// The scripted exchanges, over `env`'s pipe.
void expect_scripted_exchanges(platform::Env& env) {
  using Step = platform::testing::ScriptedPipeServer::Step;
  const struct {
    std::string name;
    std::vector<Step> script;
    size_t requests;
    TunnelStatus status;
  } cases[] = {
      {"closed without a reply", {{std::nullopt}}, 1, Error{"bad_response", "служба ответила неразборчиво"}},
      {"invalid UTF-8, then a reply", {{"\xFF\n"}, {"{\"state\":\"disconnected\"}\n"}}, 2, Disconnected{}},
      {"a service-down reply, then gone", {{"{\"state\":\"service-down\"}\n"}}, 1, ServiceDown{}},
  };
  const std::filesystem::path path = env.paths().service_pipe_path();
  for (const auto& c : cases) {
    platform::testing::ScriptedPipeServer server(env.pipes(), path, c.script);
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(request_status(system_pipe_transport(env)), c.status) << c.name;
    EXPECT_TRUE(server.finish()) << c.name;
    EXPECT_EQ(server.requests(), std::vector<std::string>(c.requests, "{\"cmd\":\"status\"}\n")) << c.name;
  }
}

TEST_F(ServiceClientPipeTest, ScriptedServer) { expect_scripted_exchanges(env_); }

TEST(ServiceClientSocketTest, ScriptedServerOnTheSystemsSocket) {
  platform::testing::TestEnv env(platform::testing::TestPipes::system);
  expect_scripted_exchanges(env);
}

TEST_F(ServiceClientPipeTest, AnUnreachableServiceIsTriedTwiceABusyOneThroughTheWait) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_status(transport()), TunnelStatus(ServiceDown{}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, PIPE_RETRY_DELAY_MS);

  platform::testing::BusyPipeServer busy(env_.pipes(), path_);
  ASSERT_TRUE(busy.ready());
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_disconnect(transport()), TunnelStatus(ServiceDown{}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, PIPE_BUSY_WAIT);
  // The held client, and none of the tries got in.
  EXPECT_EQ(pipes_.connections().size(), 1u);
}

TEST_F(ServiceClientPipeTest, AServiceThatTakesTheConnectionAndFallsSilentIsBoundedByTheTimeOut) {
  using namespace std::chrono_literals;
  auto server = env_.pipes().create_server(platform::testing::service_pipe_options(path_));
  ASSERT_TRUE(server.ok());
  // Accepts each connection and holds it, reading nothing and answering nothing, until let go.
  platform::testing::Permits let_go;
  std::thread silent([&] {
    for (;;) {
      auto conn = (*server)->accept();
      if (!conn || !let_go.take()) return;
    }
  });
  const PipeTransport transport = system_pipe_transport(env_, 300ms);

  // The request went through, the reply never came.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_update("1", "/a", "x", "/b", "y", transport),
            TunnelStatus(Error{"bad_response", "служба ответила неразборчиво"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // bounded, with room for a loaded machine

  // A request larger than the pipe's buffers never went through.
  let_go.give();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_update(std::string(2 << 20, 'v'), "/a", "x", "/b", "y", transport), TunnelStatus(ServiceDown{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // bounded, with room for a loaded machine

  let_go.give();
  (*server)->interrupt();
  silent.join();
}

// Under Windows a program of the person's own account that makes the pipe's name before the
// service does (not started yet, or restarting for an update) is asked and believed whatever it
// answers. The product believes only the service, the system's pipe served from session 0 by
// the process the service manager runs as the service, and sends anything else not a byte.
TEST_F(ServiceClientPipeTest, ASquatterOfThePipesNameIsNotBelievedAndGetsNothing) {
  using platform::PipeServerFacts;
  using Step = platform::testing::ScriptedPipeServer::Step;
  platform::testing::MemoryServiceManager& scm = env_.memory_service_manager();
  platform::ServiceRegistration registration;
  registration.name = std::string(SERVICE_NAME);
  scm.install(registration);
  platform::ServiceStatusProcess running;
  running.current_state = platform::scm::kStateRunning;
  running.process_id = 700;
  const PipeServerFacts service{PipeServerFacts::Owner::system, 700, 0};
  const PipeServerFacts squatter{PipeServerFacts::Owner::own, 812, 1};
  const Step forged{"{\"state\":\"connected\",\"node\":\"SQUATTER\"}\n"};
  const struct {
    std::string name;
    PipeServerFacts server;
    bool service_running;
    ServiceTrust trust;
    bool believed;
  } cases[] = {
      {"a squatter before the service started", squatter, false, ServiceTrust::service_only, false},
      {"a squatter while the service runs", squatter, true, ServiceTrust::service_only, false},
      {"another process of the system's", {PipeServerFacts::Owner::system, 4, 0}, true, ServiceTrust::service_only,
       false},
      {"the service", service, true, ServiceTrust::service_only, true},
      {"a squatter, in a test build", squatter, false, ServiceTrust::service_or_own_account, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ServiceStatusProcess status;
    if (c.service_running) status = running;
    scm.set_status(SERVICE_NAME, status);
    pipes_.set_server_facts(path_, c.server);
    const size_t before = pipes_.connections().size();
    platform::testing::ScriptedPipeServer server(env_.pipes(), path_, {forged, forged, forged, forged});
    ASSERT_TRUE(server.listening());
    const PipeTransport transport = system_pipe_transport(env_, PIPE_EXCHANGE_TIMEOUT, c.trust);
    const TunnelStatus status_answer = request_status(transport);
    const TunnelStatus disconnect_answer = request_disconnect(transport);
    if (c.believed) {
      EXPECT_EQ(status_answer, TunnelStatus(Connected{"SQUATTER", std::nullopt}));
      EXPECT_EQ(disconnect_answer, TunnelStatus(Connected{"SQUATTER", std::nullopt}));
      continue;
    }
    EXPECT_EQ(status_answer, TunnelStatus(ServiceDown{}));
    EXPECT_EQ(disconnect_answer, TunnelStatus(ServiceDown{}));
    // Some tries found the server still busy with the abandoned connection before; none wrote.
    const auto connections = pipes_.connections();
    ASSERT_GT(connections.size(), before);
    for (size_t i = before; i < connections.size(); ++i) EXPECT_EQ(connections[i].sent, "");
  }
}

TEST_F(ServiceClientPipeTest, ThisBuildBelievesItsOwnAccountsServersForItsTests) {
  // The console run and every test here serve the pipe as the person; the product never does.
  EXPECT_EQ(build_service_trust(), ServiceTrust::service_or_own_account);
}

// A program that keeps a connection of its own open, opening the next one as soon as the service
// drops it, holds one instance of the service's pipe: each time, the person's status call is
// answered, whatever that program sends (with one instance and the whole line's 10 s, one byte
// kept the person's page at "service-down").
TEST(ServiceClientSlowClientTest, ThePersonsStatusIsAnsweredWhileASlowClientKeepsReconnecting) {
  using namespace std::chrono_literals;
  // How the other program behaves on each connection until the service drops it: what it sends
  // at once, then one byte every `every` (none when zero).
  const struct {
    const char* name;
    std::string first;
    std::chrono::milliseconds every;
  } cases[] = {
      {"silent", "", 0ms},
      {"one byte", " ", 0ms},
      {"half a line", "{\"cmd\":\"sta", 0ms},
      {"a byte every 0.9 s", "", 900ms},
  };
  platform::testing::TestEnv env(platform::testing::TestPipes::system);
  const std::filesystem::path path = env.paths().service_pipe_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's own serving cycle, with its own limits and instances.
    service::PipeServerDeps deps = service::service_pipe_server_deps(env, service::service_channel_store(env));
    std::jthread service([deps](std::stop_token stop) {
      service::pipe_server_loop(service::make_service_state(), deps, stop);
    });
    std::atomic<int> connections = 0;
    std::jthread slow([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        platform::PipeDial d;
        platform::testing::eventually([&] {
          d = env.pipes().dial(path);
          return d.outcome == platform::PipeDialOutcome::connected || stop.stop_requested();
        });
        if (d.outcome != platform::PipeDialOutcome::connected) continue;
        ++connections;
        if (!c.first.empty() && !d.call.send(c.first).ok()) continue;
        // Until the service drops it: the end of the data, or a byte that no longer goes.
        for (;;) {
          if (c.every == 0ms) {
            (void)d.call.read_line(30s);
            break;
          }
          if (d.call.read_line(c.every).ok() || !d.call.send("x").ok()) break;
        }
      }
    });
    const PipeTransport transport = system_pipe_transport(env);
    // Over the other program's first connections and those it opens after each drop.
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(platform::testing::eventually([&] { return connections >= round; }));
      EXPECT_EQ(request_status(transport), TunnelStatus(Disconnected{}));
    }
    // The service ends first: that drops the other program's connection, ending its wait.
    service.request_stop();
    slow.request_stop();
    service.join();
  }
}

}  // namespace
}  // namespace mirvel::desktop

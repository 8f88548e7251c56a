#include "desktop/service_client.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <deque>

#include "../../platform/tests/scripted_pipe_server.h"
#include "platform/env.h"
#include "platform/testing/scratch_root.h"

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

TEST(ServiceClientTest, RetriesOnceWhenTheServiceIsDown) {
  const std::string connected = "{\"state\":\"connected\",\"node\":\"DE\"}";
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
  };
  for (const auto& c : cases) {
    FakeService service;
    for (const auto& r : c.replies) service.replies.push_back(r);
    EXPECT_EQ(c.call(service.transport()), c.status) << c.name;
    EXPECT_EQ(service.requests.size(), c.attempts) << c.name;
    if (service.requests.size() == 2) {
      EXPECT_EQ(service.requests[0], service.requests[1]) << c.name;
    }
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

TEST(ServiceClientTest, StatusAnswersToThePage) {
  const std::pair<TunnelStatus, std::string> cases[] = {
      {Disconnected{}, "{\"state\":\"disconnected\"}"},
      {Connecting{}, "{\"state\":\"connecting\"}"},
      {Connected{"Германия", std::nullopt}, "{\"state\":\"connected\",\"node\":\"Германия\",\"proxy_port\":null}"},
      {Connected{"DE", 10809}, "{\"state\":\"connected\",\"node\":\"DE\",\"proxy_port\":10809}"},
      {Error{"no_nodes", "x"}, "{\"state\":\"error\",\"code\":\"no_nodes\",\"message\":\"x\"}"},
      {Updating{"0.2", false}, "{\"state\":\"updating\",\"version\":\"0.2\",\"tunnel_drops\":false}"},
      {ServiceDown{}, "{\"state\":\"service-down\"}"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(respond_status(status), json);
}

// Against a server on the service's socket path, under a scratch root.
class ServiceClientSocketTest : public ::testing::Test {
protected:
  void SetUp() override { std::filesystem::create_directories(env_->paths().run_dir()); }
  PipeTransport transport() const { return system_pipe_transport(*env_); }

  platform::ScratchRoot root_;
  std::unique_ptr<platform::Env> env_ = platform::make_system_env(root_.environment());
  std::filesystem::path path_ = env_->paths().service_pipe_path();
};

TEST_F(ServiceClientSocketTest, ScriptedServer) {
  using Step = testing::ScriptedPipeServer::Step;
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
  for (const auto& c : cases) {
    testing::ScriptedPipeServer server(path_, c.script);
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(request_status(transport()), c.status) << c.name;
    server.finish();
    EXPECT_EQ(server.requests(), std::vector<std::string>(c.requests, "{\"cmd\":\"status\"}\n")) << c.name;
  }
}

TEST_F(ServiceClientSocketTest, UnreachableServiceIsTriedTwice) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_status(transport()), TunnelStatus(ServiceDown{}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, PIPE_RETRY_DELAY_MS);

  testing::BusyPipeServer busy(path_);
  ASSERT_TRUE(busy.ready());
  EXPECT_EQ(request_disconnect(transport()), TunnelStatus(ServiceDown{}));
}

TEST_F(ServiceClientSocketTest, AServiceThatTakesTheConnectionAndFallsSilentIsBoundedByTheTimeOut) {
  using namespace std::chrono_literals;
  // Accepts each connection and holds it, reading nothing and answering nothing, until let go.
  int listener = testing::listen_unix(path_, 4);
  ASSERT_GE(listener, 0);
  std::atomic<bool> let_go = false;
  std::thread silent([&] {
    std::vector<int> held;
    while (!let_go) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) held.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (int fd : held) ::close(fd);
  });
  const PipeTransport transport = system_pipe_transport(*env_, 300ms);

  // The request went through, the reply never came.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_update("1", "/a", "x", "/b", "y", transport),
            TunnelStatus(Error{"bad_response", "служба ответила неразборчиво"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // bounded, with room for a loaded machine

  // A request larger than the socket buffers never went through.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(request_update(std::string(2 << 20, 'v'), "/a", "x", "/b", "y", transport), TunnelStatus(ServiceDown{}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // bounded, with room for a loaded machine

  let_go = true;
  silent.join();
  ::close(listener);
}

TEST_F(ServiceClientSocketTest, ServerOfAnotherUserGetsNoCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  testing::OtherUserPipeServer server(path_, 65534);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(request_connect("trojan://secret@h:1", "DE", false, {}, {}, false, transport()), TunnelStatus(ServiceDown{}));
  EXPECT_EQ(server.received(), 0);
}

}  // namespace
}  // namespace mirvel::desktop

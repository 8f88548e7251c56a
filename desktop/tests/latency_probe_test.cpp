#include "desktop/latency_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirvel::desktop {
namespace {

using namespace std::chrono_literals;

// A loopback listener. With `stalled`, its one-place backlog is filled by a connection that
// is never accepted, so the kernel drops further SYNs and a connect to it times out.
class Listener {
public:
  explicit Listener(bool stalled = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, stalled ? 0 : 1024), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (stalled) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  ~Listener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// A port that nothing listens on: bound once, then released.
std::uint16_t closed_port() {
  Listener l;
  return l.port();
}

TEST(PingTargetTest, ReachableClosedAndUnresolvable) {
  Listener open;
  const std::uint16_t closed = closed_port();

  PingResult up = ping_target("127.0.0.1", open.port());
  ASSERT_TRUE(up.ms.has_value());
  EXPECT_LT(*up.ms, 1500u);
  EXPECT_EQ(up.address, "127.0.0.1");

  struct Case {
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1", closed},
      {"127.0.0.1", 0},
      {" 127.0.0.1", open.port()},  // nothing trimmed: no literal, and the fake resolver fails
      {"[::1]", open.port()},       // brackets are no part of a literal
      {std::string("127.0.0.1\0x", 11), open.port()},
      {"no-such-host.test", open.port()},
  };
  ProbeNetwork net;
  net.resolve = [](const std::string&, std::uint16_t) { return std::nullopt; };
  for (const auto& c : cases) {
    PingResult r = ping_target(c.address, c.port, net);
    EXPECT_EQ(r, (PingResult{c.address, c.port, std::nullopt})) << c.address;
  }
}

TEST(PingTargetTest, LiteralsSkipTheResolverAndNamesUseItsFirstAnswer) {
  Listener open;
  std::mutex m;
  std::vector<std::string> asked;
  ProbeNetwork net;
  net.resolve = [&](const std::string& host, std::uint16_t port) {
    std::lock_guard lock(m);
    asked.push_back(host);
    return platform::parse_ip_literal("127.0.0.1", port);
  };

  EXPECT_TRUE(ping_target("127.0.0.1", open.port(), net).ms.has_value());
  EXPECT_FALSE(ping_target("::1", closed_port(), net).ms.has_value());
  PingResult named = ping_target("node.example", open.port(), net);
  EXPECT_TRUE(named.ms.has_value());
  EXPECT_EQ(named.address, "node.example");  // the text received, not the resolved address
  EXPECT_EQ(asked, std::vector<std::string>{"node.example"});
}

TEST(PingTargetTest, ConnectsOverIpv6) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_TRUE(ping_target("::1", ntohs(a.sin6_port)).ms.has_value());
  ::close(fd);
}

TEST(PingNodesTest, ProbesAllAtOnceAndAnswersInTargetOrder) {
  TaskPool pool;
  Listener open;
  Listener stalled_a(true), stalled_b(true), stalled_c(true);
  const std::uint16_t closed = closed_port();
  std::vector<PingTarget> targets = {
      {"127.0.0.1", stalled_a.port()}, {"127.0.0.1", open.port()}, {"127.0.0.1", closed},
      {"127.0.0.1", stalled_b.port()}, {"127.0.0.1", open.port()}, {"127.0.0.1", stalled_c.port()},
  };

  const auto start = std::chrono::steady_clock::now();
  std::vector<PingResult> got = ping_nodes(targets, pool);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(got.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(got[i].address, targets[i].address);
    EXPECT_EQ(got[i].port, targets[i].port);
    bool reachable = targets[i].port == open.port();
    EXPECT_EQ(got[i].ms.has_value(), reachable) << i;
  }
  // Three probes time out; run one after another they would take three time-outs.
  EXPECT_GE(took, PING_CONNECT_TIMEOUT - 50ms);
  EXPECT_LT(took, 2 * PING_CONNECT_TIMEOUT);
}

TEST(PingNodesTest, AbnormalProbesAreLeftOutAndTheRestMoveUp) {
  TaskPool pool;
  Listener open;
  ProbeNetwork net;
  net.connect = [](const platform::IpEndpoint& to, std::chrono::nanoseconds timeout) {
    if (to.port == 7) throw std::runtime_error("probe crashed");
    return platform::tcp_connect_and_close(to, timeout);
  };
  std::vector<PingTarget> targets = {
      {"127.0.0.1", open.port()}, {"127.0.0.1", 7}, {"127.0.0.1", open.port()}, {"127.0.0.1", 0}};
  std::vector<PingResult> got = ping_nodes(targets, pool, net);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ms.has_value());
  EXPECT_TRUE(got[1].ms.has_value());  // the same target twice: probed twice
  EXPECT_EQ(got[2], (PingResult{"127.0.0.1", 0, std::nullopt}));

  EXPECT_TRUE(ping_nodes({}, pool).empty());
}

TEST(PingNodesTest, SeveralCallsAtOnceShareTheWorkersWithoutWaitingForEachOther) {
  TaskPool pool;
  Listener open;
  const std::uint16_t closed = closed_port();
  std::vector<PingTarget> targets;
  for (int i = 0; i < 40; ++i) targets.push_back({"127.0.0.1", i % 2 ? closed : open.port()});
  std::vector<std::vector<PingResult>> got(6);
  std::vector<std::thread> callers;
  for (int round = 0; round < 3; ++round) {  // later rounds reuse idle workers
    callers.clear();
    for (auto& g : got) callers.emplace_back([&] { g = ping_nodes(targets, pool); });
    for (auto& t : callers) t.join();
    for (const auto& g : got) {
      ASSERT_EQ(g.size(), targets.size());
      for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].ms.has_value(), i % 2 == 0) << i;
    }
  }
}

TEST(PingResultJsonTest, KeysInDeclaredOrderAndNullForNoAnswer) {
  std::vector<PingResult> results = {{"a.example", 443, 17}, {"::1", 80, std::nullopt}};
  EXPECT_EQ(to_json(results).dump(),
            R"([{"address":"a.example","port":443,"ms":17},{"address":"::1","port":80,"ms":null}])");
  EXPECT_EQ(to_json(std::vector<PingResult>{}).dump(), "[]");
}

}  // namespace
}  // namespace mirvel::desktop

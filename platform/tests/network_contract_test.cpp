// One table of cases that the fake network and the system's network both answer alike, on the
// loopback addresses only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/testing/fake_network.h"
#include "platform/testing/fault_env.h"
#include "platform/testing/faulty_network.h"
#include "platform/testing/loopback_listener.h"
#include "platform/testing/under_wine.h"
#include "platform/testing/runs_as_root.h"

namespace mirvel::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::endpoint;
using testing::FakeNetwork;
using testing::LoopbackListener;

const ResolvedAddress kV4Loopback{false, {127, 0, 0, 1}};
const ResolvedAddress kV6Loopback{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// A network with something listening on 127.0.0.1 (and ::1 where the machine has it) and a
// loopback port where nothing does.
// The account this test's own sockets belong to.
// Linux tells root's sockets as the machine's; Windows tells every program of our account as ours.
ListenerOwner::Account own_account() {
#ifdef _WIN32
  return ListenerOwner::Account::own;
#else
  return testing::runs_as_root() ? ListenerOwner::Account::system : ListenerOwner::Account::own;
#endif
}

struct Rig {
  virtual ~Rig() = default;
  virtual Network& network() = 0;
  IpEndpoint open_v4, closed_v4;
  std::optional<IpEndpoint> open_v6;
  uint16_t udp_port = 0;  // a UDP socket of this process is bound there
};

struct SystemRig : Rig {
  SystemRig() {
    open_v4 = listener_v4.endpoint();
    closed_v4 = *LoopbackListener::closed_endpoint();
    if (listener_v6) open_v6 = listener_v6->endpoint();
    udp_port = udp.port();
  }
  Network& network() override { return env->network(); }
  std::unique_ptr<Env> env = make_system_env(ProcessEnvironment());
  LoopbackListener listener_v4 = std::move(LoopbackListener::open().value());
  Result<LoopbackListener> listener_v6 = LoopbackListener::open(IpEndpoint::Family::V6);
  LoopbackListener udp = std::move(LoopbackListener::bind_udp().value());
};

struct FakeRig : Rig {
  FakeRig() {
    open_v4 = endpoint("127.0.0.1", 40001);
    closed_v4 = endpoint("127.0.0.1", 40003);
    open_v6 = endpoint("::1", 40002);
    fake.listen(open_v4);
    fake.listen(*open_v6);
    fake.answer("localhost", {kV4Loopback, kV6Loopback});
    fake.hold_listener(open_v4.port, {own_account(), ::getpid()});
    udp_port = 40004;
    fake.hold_udp(udp_port, {own_account(), ::getpid()});
  }
  Network& network() override { return fake; }
  FakeNetwork fake;
};

struct Backend {
  const char* name;
  std::function<std::unique_ptr<Rig>()> make;
};

class NetworkContractTest : public ::testing::TestWithParam<Backend> {
protected:
  std::unique_ptr<Rig> rig_ = GetParam().make();
  Network& net() { return rig_->network(); }
};

TEST_P(NetworkContractTest, LiteralsResolveToThemselvesAndANulHostToNothing) {
  struct Case {
    std::string host;
    std::vector<ResolvedAddress> expected;
  } cases[] = {
      {"127.0.0.1", {kV4Loopback}},
      {"::1", {kV6Loopback}},
      // The system reads C strings and would take the part before the NUL.
      {"localhost\0.evil"s, {}},
      {"127.0.0.1\0junk"s, {}},
      {"::1\0"s, {}},
      {"\0"s, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net().resolve(c.host, 443), c.expected) << c.host;
    EXPECT_EQ(first_resolved(net(), c.host, 443).has_value(), !c.expected.empty()) << c.host;
  }
}

TEST_P(NetworkContractTest, LocalhostResolvesToTheLoopbackFirstAndKeepsThePort) {
  std::vector<ResolvedAddress> all = net().resolve("localhost", 8443);
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.front() == kV4Loopback || all.front() == kV6Loopback);
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(all[i] == all[j]) << "each address once";
  }
  auto first = first_resolved(net(), "localhost", 8443);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->port, 8443);
  EXPECT_EQ(first->address, all.front().bytes);
}

TEST_P(NetworkContractTest, AConnectSucceedsOnlyWhereSomethingListens) {
  IpEndpoint port_zero = rig_->open_v4;
  port_zero.port = 0;
  struct Case {
    const char* what;
    IpEndpoint to;
    bool connected;
  } cases[] = {
      {"listening", rig_->open_v4, true},
      {"closed port", rig_->closed_v4, false},
      {"port 0", port_zero, false},
  };
  for (const auto& c : cases) EXPECT_EQ(net().connect_and_close(c.to, 1500ms), c.connected) << c.what;

  EXPECT_TRUE(probe_loopback_port(net(), rig_->open_v4.port, 200ms));
  EXPECT_FALSE(probe_loopback_port(net(), rig_->closed_v4.port, 200ms));
}

TEST_P(NetworkContractTest, TheLoopbackListenerIsNamedByItsHolder) {
  // Wine's table of TCP listeners names no owning process: only the process named first is
  // found, among its own handles, and any other holder stays unnamed.
  const bool table_names_no_owner = std::string_view(GetParam().name) == "system" && testing::runs_under_wine();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // A process named to look at first is only a hint: the holder is found either way.
  for (std::optional<uint32_t> look_first : {std::optional<uint32_t>{}, std::optional{self}, std::optional{1u}}) {
    auto held = net().loopback_listener(rig_->open_v4.port, look_first);
    ASSERT_TRUE(held) << held.error().joined();
    if (table_names_no_owner && look_first != self) {
      EXPECT_EQ(*held, (ListenerOwner{ListenerOwner::Account::other, std::nullopt}));
      continue;
    }
    ASSERT_TRUE(*held);
    EXPECT_EQ((*held)->account, own_account());
    EXPECT_EQ((*held)->pid, self);
#ifdef _WIN32
    // Told to a program without privileges: the holder's session and its executable.
    if (std::string_view(GetParam().name) == "system") {
      EXPECT_TRUE((*held)->session.has_value());
      EXPECT_EQ((*held)->image.extension(), ".exe") << (*held)->image;
    }
#endif
  }

  auto free = net().loopback_listener(rig_->closed_v4.port, std::nullopt);
  ASSERT_TRUE(free) << free.error().joined();
  EXPECT_EQ(*free, std::nullopt);

  // ::1 is another address: its listener takes no connection to 127.0.0.1.
  if (rig_->open_v6) {
    auto v6 = net().loopback_listener(rig_->open_v6->port, std::nullopt);
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, std::nullopt);
  }
}

// What is sent to a loopback UDP port reaches whoever bound it: the table of UDP sockets names
// that holder as the TCP table names a listener's.
TEST_P(NetworkContractTest, TheLoopbackUdpSocketIsNamedByItsHolder) {
  const bool table_names_no_owner = std::string_view(GetParam().name) == "system" && testing::runs_under_wine();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint16_t port = rig_->udp_port;
  for (std::optional<uint32_t> look_first : {std::optional<uint32_t>{}, std::optional{self}}) {
    auto held = net().loopback_udp_socket(port, look_first);
    ASSERT_TRUE(held) << held.error().joined();
    if (table_names_no_owner && look_first != self) {
      EXPECT_EQ(*held, (ListenerOwner{ListenerOwner::Account::other, std::nullopt}));
      continue;
    }
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->account, own_account());
    EXPECT_EQ((*held)->pid, self);
  }
  // A TCP listener holds no UDP port, nor a UDP socket a TCP one.
  auto tcp_only = net().loopback_udp_socket(rig_->open_v4.port, self);
  ASSERT_TRUE(tcp_only) << tcp_only.error().joined();
  EXPECT_EQ(*tcp_only, std::nullopt);
  auto udp_only = net().loopback_listener(port, self);
  ASSERT_TRUE(udp_only) << udp_only.error().joined();
  EXPECT_EQ(*udp_only, std::nullopt);
}

// A loopback port held for this program (the cores' ports between two runs): nobody else has it
// meanwhile, every connection to it is refused, TCP and UDP are held apart, and once it is let go
// it can be had again at once.
TEST_P(NetworkContractTest, AHeldLoopbackPortIsThisProgramsAloneUntilLetGo) {
  const bool system = std::string_view(GetParam().name) == "system";
  const uint16_t port = rig_->closed_v4.port;
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    auto held = net().hold_loopback_port(port, udp);
    ASSERT_TRUE(held) << held.error().joined();
    auto again = net().hold_loopback_port(port, udp);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::in_use);
    if (!udp) {
      EXPECT_FALSE(net().connect_and_close(rig_->closed_v4, 1500ms)) << "a connection was taken";
    }
    if (system) {
      // Another socket that asks for the port, with address reuse where the system has it.
      auto other = udp ? LoopbackListener::bind_udp(port) : LoopbackListener::open_at(port);
      EXPECT_FALSE(other) << "bound on top of the hold";
    }
    held = Error("let go");
    auto after = net().hold_loopback_port(port, udp);
    EXPECT_TRUE(after) << after.error().joined();
    after = Error("let go");
    if (system && !udp) {
      // Nothing of the hold winds down: a listener has the port right after it.
      auto listener = LoopbackListener::open_at(port);
      EXPECT_TRUE(listener) << listener.error().joined();
    }
  }

  auto tcp = net().hold_loopback_port(port, false);
  auto udp = net().hold_loopback_port(port, true);
  EXPECT_TRUE(tcp && udp) << "TCP and UDP are held apart";

  // A port another socket has is not held.
  auto listened = net().hold_loopback_port(rig_->open_v4.port, false);
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().kind(), ErrorKind::in_use);
  auto bound = net().hold_loopback_port(rig_->udp_port, true);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), ErrorKind::in_use);
}

TEST_P(NetworkContractTest, ConnectsOverIpv6) {
  if (!rig_->open_v6) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(net().connect_and_close(*rig_->open_v6, 1500ms));
  IpEndpoint v4_port_on_v6 = endpoint("::1", rig_->closed_v4.port);
  EXPECT_FALSE(net().connect_and_close(v4_port_on_v6, 1500ms));
}

INSTANTIATE_TEST_SUITE_P(Backends, NetworkContractTest,
                         ::testing::Values(Backend{"fake", [] { return std::make_unique<FakeRig>(); }},
                                           Backend{"system", [] { return std::make_unique<SystemRig>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IpLiteralTest, OnlyALiteralAsWrittenIsOne) {
  auto v6 = parse_ip_literal("::1", 1);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->family, IpEndpoint::Family::V6);
  EXPECT_EQ(v6->address[15], 1);
  EXPECT_EQ(v6->port, 1);
  for (const std::string& none : {"[::1]"s, " 127.0.0.1"s, "127.0.0.01"s, "localhost"s, "::1%lo"s, "127.0.0.1\0junk"s}) {
    EXPECT_FALSE(parse_ip_literal(none, 1).has_value()) << none;
  }
}

TEST(FakeNetworkTest, RecordsEveryLookupAndConnectInOrder) {
  FakeNetwork fake;
  fake.answer("node.example", {kV4Loopback});
  EXPECT_EQ(fake.resolve("node.example", 80), std::vector<ResolvedAddress>{kV4Loopback});
  EXPECT_TRUE(fake.resolve("other.example", 81).empty());
  const IpEndpoint at = endpoint("127.0.0.1", 80);
  fake.listen(at);
  EXPECT_TRUE(fake.connect_and_close(at, 1s));
  fake.close(at);
  EXPECT_FALSE(fake.connect_and_close(at, 2s));
  EXPECT_EQ(fake.lookups(), (std::vector<FakeNetwork::Lookup>{{"node.example", 80}, {"other.example", 81}}));
  EXPECT_EQ(fake.connects(), (std::vector<FakeNetwork::Connect>{{at, 1s}, {at, 2s}}));
}

TEST(FaultyNetworkTest, AFaultFailsTheCallWithoutAskingTheTarget) {
  FakeNetwork fake;
  const IpEndpoint v4 = endpoint("127.0.0.1", 80), v6 = endpoint("::1", 443);
  fake.listen(v4);
  fake.listen(v6);
  testing::FaultPlan plan;
  testing::FaultyNetwork net(fake, plan);

  plan.fail_nth(testing::kNetworkFacility, "connect", 1, {}, "[::1]:443");
  plan.fail_every(testing::kNetworkFacility, "resolve", {}, "127.0.0.1");
  EXPECT_TRUE(net.connect_and_close(v4, 1s));
  EXPECT_FALSE(net.connect_and_close(v6, 1s));
  EXPECT_TRUE(net.connect_and_close(v6, 1s)) << "once";
  EXPECT_TRUE(net.resolve("127.0.0.1", 80).empty());
  EXPECT_EQ(net.resolve("::1", 80), std::vector<ResolvedAddress>{kV6Loopback});
  EXPECT_EQ(fake.connects().size(), 2u);
  EXPECT_EQ(fake.lookups().size(), 1u);

  fake.hold_listener(10808, {ListenerOwner::Account::own, 7});
  plan.fail_nth(testing::kNetworkFacility, "listener", 1, {}, "127.0.0.1:10808");
  EXPECT_FALSE(net.loopback_listener(10808, std::nullopt));
  EXPECT_EQ(*net.loopback_listener(10808, 7), (ListenerOwner{ListenerOwner::Account::own, 7}));

  plan.fail_nth(testing::kNetworkFacility, "hold_udp", 1, {}, "127.0.0.1:10809");
  EXPECT_FALSE(net.hold_loopback_port(10809, true));
  EXPECT_FALSE(fake.held_here(10809, true)) << "the target was asked";
  auto held = net.hold_loopback_port(10809, true);
  ASSERT_TRUE(held) << held.error().joined();
  EXPECT_TRUE(fake.held_here(10809, true));
}

}  // namespace
}  // namespace mirvel::platform

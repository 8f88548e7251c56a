/*
 * Checks how long a TCP connection to a node takes to open, for one target with ping_target and
 * for a list with ping_nodes on a TaskPool. Most tests run on a fake network and a fake clock,
 * where a hook inside connect moves time, holds probes back or throws, so the results are exact. A
 * missing time means that the target gave no answer, while a probe that throws leaves no result at
 * all. The last tests go over the system's loopback and check the JSON form.
 */
#include "desktop/latency_probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/testing/loopback_listener.h"
#include "platform/testing/test_env.h"

namespace mirvel::desktop {
namespace {

using namespace std::chrono_literals;
using platform::IpEndpoint;
using platform::testing::endpoint;
using platform::testing::FakeNetwork;

// The fake network with a step of the test's own inside each connect (moving the clock, waiting
// for the other probes, failing abnormally).
class ScriptedNetwork : public FakeNetwork {
public:
  // The step runs before the fake records or answers the connect, so a step that throws means the
  // fake never sees that call. Probes on several workers can be in here together, so a step that
  // touches shared state needs its own lock.
  bool connect_and_close(const IpEndpoint& to, std::chrono::nanoseconds timeout) override {
    if (on_connect) on_connect(to);
    return FakeNetwork::connect_and_close(to, timeout);
  }
  std::function<void(const IpEndpoint&)> on_connect;
};

// A base and not a member, because bases are built in the order they are listed and before
// members: test_env has to exist before EnvWrapper is given it.
struct ProbeEnvBase {
  platform::testing::TestEnv test_env;
};

// The test environment with the scripted network, and its fake clock.
class ProbeEnv : private ProbeEnvBase, public platform::EnvWrapper {
public:
  ProbeEnv() : EnvWrapper(test_env) {}
  platform::Network& network() override { return net; }
  platform::testing::FakeClock& clock_fake = test_env.fake_clock();
  ScriptedNetwork net;
};

constexpr std::uint16_t kOpen = 40001, kClosed = 40002;

class PingTest : public ::testing::Test {
protected:
  void SetUp() override { env_.net.listen(endpoint("127.0.0.1", kOpen)); }
  ProbeEnv env_;
};

TEST_F(PingTest, ReachableClosedAndUnresolvable) {
  PingResult up = ping_target(env_, "127.0.0.1", kOpen);
  // Nothing moves the fake clock here, so the time is exactly 0 ms, which is an answer and differs
  // from nullopt.
  EXPECT_EQ(up, (PingResult{"127.0.0.1", kOpen, 0}));

  struct Case {
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1", kClosed},
      {"127.0.0.1", 0},
      {" 127.0.0.1", kOpen},  // nothing trimmed: no literal, and no name the resolver knows
      {"[::1]", kOpen},       // brackets are no part of a literal
      {std::string("127.0.0.1\0x", 11), kOpen},
      {"no-such-host.test", kOpen},
  };
  // The 3 connects expected below are the reachable probe above plus the rows for kClosed and port
  // 0. The other four rows must end before any connect, and each result still repeats the address
  // exactly as given.
  for (const auto& c : cases) {
    PingResult r = ping_target(env_, c.address, c.port);
    EXPECT_EQ(r, (PingResult{c.address, c.port, std::nullopt})) << c.address;
  }
  // Only the literals were probed, each once.
  EXPECT_EQ(env_.net.connects().size(), 3u);
}

TEST_F(PingTest, TheTimeIsFromBeforeTheLookUpToTheConnectionAndStopsAtTheLargestNumber) {
  env_.net.answer("node.example", {platform::ResolvedAddress{false, {127, 0, 0, 1}}});
  // The cut shows in the first row, where 42.999 ms gives 42 and not 43. The last row is 5 ms past
  // the largest 32-bit number, which has to stay at 4294967295 where a plain conversion would wrap
  // round to 4.
  struct Case {
    std::string address;
    std::chrono::nanoseconds taken;
    std::optional<std::uint32_t> ms;
  } cases[] = {
      {"127.0.0.1", 42ms + 999us, 42},  // whole milliseconds, cut
      {"node.example", 1499ms, 1499},
      {"127.0.0.1", std::chrono::milliseconds(std::numeric_limits<std::uint32_t>::max()) + 5ms,
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    // Time passes only inside the connect, so the measured span is exactly c.taken.
    env_.net.on_connect = [&](const IpEndpoint&) { env_.clock_fake.advance(c.taken); };
    EXPECT_EQ(ping_target(env_, c.address, kOpen).ms, c.ms) << c.address;
  }
}

TEST_F(PingTest, LiteralsSkipTheResolverAndNamesUseItsFirstAnswer) {
  // The second answer, ::1, has no listener and must not be tried: the list of connects below
  // holds a single entry for the name.
  env_.net.answer("node.example", {platform::ResolvedAddress{false, {127, 0, 0, 1}},
                                   platform::ResolvedAddress{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  EXPECT_TRUE(ping_target(env_, "127.0.0.1", kOpen).ms.has_value());
  EXPECT_FALSE(ping_target(env_, "::1", kOpen).ms.has_value());
  PingResult named = ping_target(env_, "node.example", kOpen);
  EXPECT_TRUE(named.ms.has_value());
  EXPECT_EQ(named.address, "node.example");  // the text received, not the resolved address
  EXPECT_EQ(env_.net.lookups(), (std::vector<FakeNetwork::Lookup>{{"node.example", kOpen}}));
  EXPECT_EQ(env_.net.connects(), (std::vector<FakeNetwork::Connect>{{endpoint("127.0.0.1", kOpen), PING_CONNECT_TIMEOUT},
                                                                     {endpoint("::1", kOpen), PING_CONNECT_TIMEOUT},
                                                                     {endpoint("127.0.0.1", kOpen), PING_CONNECT_TIMEOUT}}));
}

// Every probe is inside its connect at once before any answers: run one after another they
// would never all get there.
TEST_F(PingTest, ProbesAllAtOnceAndAnswersInTargetOrder) {
  TaskPool pool;
  std::vector<PingTarget> targets = {
      {"127.0.0.1", kClosed}, {"127.0.0.1", kOpen}, {"127.0.0.1", kClosed},
      {"127.0.0.1", kClosed}, {"127.0.0.1", kOpen}, {"127.0.0.1", kClosed},
  };
  std::mutex mu;
  std::condition_variable all_in;
  std::size_t inside = 0;
  bool together = true;
  // A meeting point: each probe counts itself in and waits until all six are there. The wait lets
  // go of the mutex so the others can enter, and holds it again when together is written. The
  // count never goes down, so a probe that wakes late still finds six. Probes run one by one would
  // leave the first waiting out its 10 s and clear together.
  env_.net.on_connect = [&](const IpEndpoint&) {
    std::unique_lock lock(mu);
    ++inside;
    all_in.notify_all();
    if (!all_in.wait_for(lock, 10s, [&] { return inside == targets.size(); })) together = false;
  };

  std::vector<PingResult> got = ping_nodes(env_, targets, pool);
  EXPECT_TRUE(together);
  ASSERT_EQ(got.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(got[i].address, targets[i].address);
    EXPECT_EQ(got[i].port, targets[i].port);
    EXPECT_EQ(got[i].ms.has_value(), targets[i].port == kOpen) << i;
  }
}

TEST_F(PingTest, AbnormalProbesAreLeftOutAndTheRestMoveUp) {
  TaskPool pool;
  env_.net.on_connect = [](const IpEndpoint& to) {
    if (to.port == 7) throw std::runtime_error("probe crashed");
  };
  // Port 7 throws and port 0 merely gets no answer, so targets 0, 2 and 3 come back as results 0,
  // 1 and 2. After such a gap a result's index no longer matches its target's, and callers have to
  // go by address and port.
  std::vector<PingTarget> targets = {{"127.0.0.1", kOpen}, {"127.0.0.1", 7}, {"127.0.0.1", kOpen}, {"127.0.0.1", 0}};
  std::vector<PingResult> got = ping_nodes(env_, targets, pool);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ms.has_value());
  EXPECT_TRUE(got[1].ms.has_value());  // the same target twice: probed twice
  EXPECT_EQ(got[2], (PingResult{"127.0.0.1", 0, std::nullopt}));

  EXPECT_TRUE(ping_nodes(env_, {}, pool).empty());
}

TEST_F(PingTest, SeveralCallsAtOnceShareTheWorkersWithoutWaitingForEachOther) {
  TaskPool pool;
  std::vector<PingTarget> targets;
  for (int i = 0; i < 40; ++i) targets.push_back({"127.0.0.1", i % 2 ? kClosed : kOpen});
  // Sized up front because each caller thread writes straight into its own element; growing the
  // vector while they run would move the elements from under them. With one writer per element,
  // and the joins before any reading, no lock is needed.
  std::vector<std::vector<PingResult>> got(6);
  std::vector<std::thread> callers;
  for (int round = 0; round < 3; ++round) {  // later rounds reuse idle workers
    callers.clear();
    // Here g refers to the vector's element, not to a loop-local copy, so the captured reference
    // stays good after the iteration ends.
    for (auto& g : got) callers.emplace_back([&] { g = ping_nodes(env_, targets, pool); });
    for (auto& t : callers) t.join();
    for (const auto& g : got) {
      ASSERT_EQ(g.size(), targets.size());
      // Even positions were given kOpen, so a result that strayed between callers or out of order
      // would tend to show as a wrong parity.
      for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].ms.has_value(), i % 2 == 0) << i;
    }
  }
}

// The whole road once on the system's network, to a real listener on the loopback.
TEST(PingSystemTest, ReachesALoopbackListener) {
  auto listener = platform::testing::LoopbackListener::open();
  ASSERT_TRUE(listener.ok()) << listener.error().joined();
  auto closed = platform::testing::LoopbackListener::closed_endpoint();
  ASSERT_TRUE(closed.ok());
  auto env = platform::make_system_env(platform::ProcessEnvironment());
  PingResult up = ping_target(*env, "127.0.0.1", listener->port());
  ASSERT_TRUE(up.ms.has_value());
  // Real time is measured here, so the test sets an upper bound where the fake-clock tests compare
  // exact numbers.
  EXPECT_LT(*up.ms, 1500u);
  EXPECT_FALSE(ping_target(*env, "127.0.0.1", closed->port).ms.has_value());
}

TEST(PingResultJsonTest, KeysInDeclaredOrderAndNullForNoAnswer) {
  std::vector<PingResult> results = {{"a.example", 443, 17}, {"::1", 80, std::nullopt}};
  // Comparing the dumped text makes the key order count: sorted keys would put ms before port. An
  // unanswered probe keeps its ms key, with null as the value.
  EXPECT_EQ(to_json(results).dump(),
            R"([{"address":"a.example","port":443,"ms":17},{"address":"::1","port":80,"ms":null}])");
  // No results must still give an empty array, not null.
  EXPECT_EQ(to_json(std::vector<PingResult>{}).dump(), "[]");
}

}  // namespace
}  // namespace mirvel::desktop

/*
 * Sends already prepared requests to dispatch_request against fake cores, and checks both the
 * status it answers and the service state it leaves behind. The shared state, the fake cores and
 * the update handoff live in one fixture, so a connection made by one call is what the next call
 * finds running. Tests plant counters, errors or flags in the state between calls and then look at
 * what survived. The cases cover replacing, losing and failing a run, the ports held for it, the
 * proxy's process id, and updates.
 */
#include "service/request_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "service/tests/fake_core_control.h"

namespace mirvel::service {
namespace {

using testing::FakeCores;
using testing::plan_named;

class DispatchTest : public ::testing::Test {
protected:
  // Successive calls act on the same state and cores, so a test reads as one service's history.
  pipe::Status run(PreparedRequest r) {
    return dispatch_request(shared_, std::move(r), cores_.control(), update_);
  }
  // In proxy mode the answer carries port 10809; in tunnel mode it carries none.
  pipe::Status connect(const std::string& name, bool proxy_only = true) {
    ConnectPlan p = plan_named(name);
    p.proxy_only = proxy_only;
    return run(PreparedConnect{p});
  }
  // Takes no lock: the tests use it between dispatch calls, not inside the callbacks.
  ServiceState& st() { return shared_.state; }

  SharedServiceState shared_;
  FakeCores cores_;
  UpdateHandoff update_;
};

TEST_F(DispatchTest, ConnectReplacesTheRunningConnection) {
  EXPECT_EQ(run(PreparedStatus{}), pipe::Status(pipe::Disconnected{}));
  EXPECT_EQ(connect("A"), pipe::Status(pipe::Connected{"A", 10809}));
  // Non-zero counters and an old error are planted so that the resets below can be seen.
  st().restarts = st().restart_delay_step = 2;
  st().last_error = "x";
  EXPECT_EQ(connect("B", false), pipe::Status(pipe::Connected{"B", std::nullopt}));
  EXPECT_EQ(cores_.stopped, (std::vector<std::string>{"A"}));
  EXPECT_EQ(st().restarts, 0u);
  EXPECT_EQ(st().restart_delay_step, 0u);
  EXPECT_FALSE(st().last_error);
  EXPECT_EQ(st().plan->display_name, "B");

  // The channel in use once xray names one; the core's own mode and port.
  st().core->current->index = 2;
  // Index 2 is answered with channel name "c"; index 3 yields no channel name, so the plan's
  // display name "B" is given instead.
  EXPECT_EQ(run(PreparedStatus{}), pipe::Status(pipe::Connected{"c", std::nullopt}));
  st().core->current->index = 3;
  EXPECT_EQ(run(PreparedStatus{}), pipe::Status(pipe::Connected{"B", std::nullopt}));
}

// The ports an ended run left held stay the service's while the tunnel is wanted (until the next
// start lets them go), and only then.
TEST_F(DispatchTest, AnEndedRunsPortsStayHeldOnlyWhileTheTunnelIsWanted) {
  platform::testing::FakeNetwork network;
  cores_.network = &network;
  // Keeps the order of core_ports(true), so the result can be compared with that whole list or
  // with an empty one.
  const auto held = [&] {
    std::vector<CorePort> out;
    for (const CorePort& p : core_ports(true)) {
      if (network.held_here(p.port, p.udp)) out.push_back(p);
    }
    return out;
  };
  // after_connect is what happens to a good connection to "A"; held_after tells whether the full
  // set of ports or none must be held afterwards.
  struct Case {
    const char* name;
    std::function<void()> after_connect;
    bool held_after;
  } cases[] = {
      {"the run found dead", [&] { cores_.xray_dead = true; EXPECT_EQ(run(PreparedStatus{}), pipe::Status(pipe::Connecting{})); }, true},
      {"disconnect", [&] { run(PreparedDisconnect{}); }, false},
      {"a failed reconnect", [&] {
         cores_.fail_start = true;
         connect("B");
       }, false},
      {"a reconnect", [&] {
         // The fake records the ports held at the moment of each start: they are still held then,
         // and free once the connect has answered.
         connect("B");
         EXPECT_EQ(cores_.held_at_start.back(), core_ports(true)) << "let go before the new start";
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake cores outlive a case, so a start failure set by one case must be cleared for the
    // next connect to "A" to succeed.
    shared_.state = ServiceState{};
    cores_.fail_start = false;
    ASSERT_EQ(connect("A"), pipe::Status(pipe::Connected{"A", 10809}));
    EXPECT_TRUE(held().empty());
    c.after_connect();
    EXPECT_EQ(held(), c.held_after ? core_ports(true) : std::vector<CorePort>{});
  }
}

// Only the owner check of the system proxy asks which process holds the proxy port; in tunnel
// mode there is no port to name.
TEST_F(DispatchTest, AStatusAskedForItNamesTheProxyCoresProcess) {
  // The first run gets 4242 and the next one 4243, which tells a fresh process from a remembered
  // id.
  cores_.next_pid = 4242;
  ASSERT_EQ(connect("A"), pipe::Status(pipe::Connected{"A", 10809}));
  EXPECT_EQ(run(PreparedStatus{true}), pipe::Status(pipe::Connected{"A", 10809, 4242}));
  EXPECT_EQ(run(PreparedStatus{}), pipe::Status(pipe::Connected{"A", 10809}));
  // A new run is a new process.
  ASSERT_EQ(connect("A"), pipe::Status(pipe::Connected{"A", 10809}));
  EXPECT_EQ(run(PreparedStatus{true}), pipe::Status(pipe::Connected{"A", 10809, 4243}));
  ASSERT_EQ(connect("B", false), pipe::Status(pipe::Connected{"B", std::nullopt}));
  EXPECT_EQ(run(PreparedStatus{true}), pipe::Status(pipe::Connected{"B", std::nullopt}));
}

TEST_F(DispatchTest, OnceTheServiceStopsAConnectStartsNothing) {
  // The answer is a plain Disconnected, not an error, and no plan is stored that would mark the
  // tunnel as wanted.
  st().stopping = true;
  EXPECT_EQ(connect("A"), pipe::Status(pipe::Disconnected{}));
  EXPECT_TRUE(cores_.started.empty());
  EXPECT_FALSE(st().plan);
}

TEST_F(DispatchTest, AFailedStartIsReportedUntilTheNextConnectOrDisconnect) {
  connect("A");
  cores_.fail_start = true;
  const auto failed = pipe::status_error(
      "core_start_failed", "ядро не поднялось: рядом со службой нет xray: /install/xray");
  // The old run is stopped before the new one is tried, so a failed "B" leaves neither running and
  // no plan.
  EXPECT_EQ(connect("B"), failed);
  EXPECT_EQ(cores_.stopped, (std::vector<std::string>{"A"}));
  EXPECT_FALSE(st().plan);
  // Asked twice because reading the failure must not clear it.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(PreparedStatus{}), failed);

  // A ready reply changes nothing.
  EXPECT_EQ(run(PreparedReply{pipe::status_error("no_nodes", "список узлов пуст")}),
            pipe::status_error("no_nodes", "список узлов пуст"));
  EXPECT_EQ(run(PreparedStatus{}), failed);

  EXPECT_EQ(run(PreparedDisconnect{}), pipe::Status(pipe::Disconnected{}));
  EXPECT_EQ(run(PreparedStatus{}), pipe::Status(pipe::Disconnected{}));
  EXPECT_EQ(run(PreparedDisconnect{}), pipe::Status(pipe::Disconnected{}));
}

TEST_F(DispatchTest, AStatusAfterTheCoreDiedRemovesItAndKeepsThePlan) {
  connect("A");
  // Both values must come through the status unchanged: finding the core dead neither counts a
  // restart nor drops the error.
  st().restarts = 1;
  st().last_error = "x";
  cores_.xray_dead = true;
  EXPECT_EQ(run(PreparedStatus{}), pipe::Status(pipe::Connecting{}));
  EXPECT_FALSE(st().core);
  EXPECT_TRUE(st().plan);
  EXPECT_EQ(st().restarts, 1u);
  EXPECT_EQ(st().last_error, "x");
}

TEST_F(DispatchTest, AnUpdateRunsWithoutTheLockAndLeavesTheState) {
  connect("A");
  std::mutex mu;
  std::condition_variable cv;
  // Set by run_update and waited for under mu, so the test holds whether the callback runs on this
  // thread or another.
  std::optional<bool> ran_with;
  // Captured by reference, so assigning it later decides how the following updates end.
  Result<UpdateFlags> outcome = UpdateFlags{true, true};
  update_.swap_in_update = [&](const pipe::UpdateRequest& u) {
    // Taking the mutex here shows that dispatch has let it go during the swap; it is released at
    // once so that dispatch can lock it again.
    EXPECT_TRUE(shared_.mutex.try_lock());
    shared_.mutex.unlock();
    EXPECT_EQ(u.version, "2.0");
    return outcome;
  };
  update_.run_update = [&](bool service_changed, std::stop_token) {
    std::lock_guard lock(mu);
    ran_with = service_changed;
    cv.notify_all();
  };
  PreparedUpdate u{pipe::UpdateRequest{"2.0", "/a", "", "/s", ""}};

  EXPECT_EQ(run(u), pipe::Status(pipe::Updating{"2.0", true}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return ran_with.has_value(); }));
    EXPECT_TRUE(*ran_with);
  }
  // With neither flag set nothing was replaced, which is answered as already_current.
  outcome = UpdateFlags{false, false};
  EXPECT_EQ(run(u), pipe::status_error("already_current", "эта версия уже установлена"));
  outcome = Error("сумма a сошлась не та");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(u), pipe::status_error("update_failed", "сумма a сошлась не та"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "обновление не поставлено: сумма a сошлась не та\n");

  // After three updates the core from the first connect is still there, and no second start was
  // made.
  EXPECT_TRUE(st().core);
  EXPECT_EQ(cores_.started.size(), 1u);
}

}  // namespace
}  // namespace mirvel::service

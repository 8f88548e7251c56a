#include "service/supervisor.h"

#include <gtest/gtest.h>

#include "service/tests/fake_core_control.h"

namespace mirvel::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeCores;
using testing::plan_named;
using Clock = std::chrono::steady_clock;

// The supervisor over fake cores, a fake clock and a sleep that only records (and, for a test
// that asks, acts while the supervisor is away from the lock).
class SupervisorTest : public ::testing::Test {
protected:
  void SetUp() override {
    now_ = Clock::now();
    deps_.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d.count());
      // Every sleep is taken without the state lock.
      const bool free = shared_.mutex.try_lock();
      EXPECT_TRUE(free);
      if (free) {
        if (during_sleep_) during_sleep_(sleeps_.size(), shared_.state);
        shared_.mutex.unlock();
      }
      return true;
    };
    deps_.now = [this] { return now_; };
    cores_.now = [this] { return now_; };
    deps_.cores = cores_.control();
    deps_.mark_seen = [this](std::string_view name) { seen_.emplace_back(name); };
  }

  // A connect's own start, as the pipe server makes it.
  void connect(const std::string& name) {
    auto core = cores_.control().start_core(plan_named(name), shared_.state.held_ports);
    ASSERT_TRUE(core.ok());
    shared_.state.set_plan(plan_named(name));
    shared_.state.core.emplace(std::move(*core));
    shared_.state.core->started = now_;
  }

  void check() { supervisor_check(shared_, deps_); }
  ServiceState& st() { return shared_.state; }

  SharedServiceState shared_;
  FakeCores cores_;
  SupervisorDeps deps_;
  Clock::time_point now_;
  std::vector<int64_t> sleeps_;
  std::vector<std::string> seen_;
  std::function<void(size_t sleep_number, ServiceState&)> during_sleep_;
};

TEST_F(SupervisorTest, RestartsAfterOneTwoAndFourSecondsThenGivesUp) {
  connect("A");
  for (int death = 1; death <= 4; ++death) {
    now_ += 10s;  // never a stable run
    cores_.xray_dead = true;
    check();
    if (death < 4) {
      EXPECT_TRUE(st().core) << death;
      EXPECT_EQ(st().restarts, static_cast<uint32_t>(death));
    }
  }
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1000, 1000, 1000, 2000, 1000, 4000, 1000}));
  EXPECT_EQ(cores_.started, (std::vector<std::string>{"A", "A", "A", "A"}));  // the connect's + 3
  EXPECT_FALSE(st().core);
  EXPECT_FALSE(st().plan);
  EXPECT_EQ(st().restarts, 0u);
  EXPECT_EQ(st().restart_delay_step, 0u);
  EXPECT_EQ(st().last_error, std::string(SUPERVISOR_GIVE_UP_TEXT));

  // Reported until the next connect or disconnect.
  auto status = dispatch_request(shared_, PreparedStatus{}, deps_.cores, {});
  EXPECT_EQ(status, pipe::status_error("core_start_failed", SUPERVISOR_GIVE_UP_TEXT));
  check();
  EXPECT_EQ(cores_.started.size(), 4u);
}

TEST_F(SupervisorTest, AStableRunClearsTheCountOnEveryCheck) {
  connect("A");
  st().restarts = st().restart_delay_step = 2;
  st().last_error = "старая ошибка";
  now_ += 29s + 999ms;  // whole seconds: 29
  check();
  EXPECT_EQ(st().restarts, 2u);
  EXPECT_TRUE(st().last_error);

  now_ += 1ms;
  check();
  EXPECT_EQ(st().restarts, 0u);
  EXPECT_EQ(st().restart_delay_step, 0u);
  EXPECT_FALSE(st().last_error);
  EXPECT_TRUE(st().core);

  // Dying after that, the counters are cleared first, so the restart is the first one.
  st().restarts = st().restart_delay_step = 2;
  cores_.xray_dead = true;
  sleeps_.clear();
  check();
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1000, 1000}));
  EXPECT_EQ(st().restarts, 1u);
  EXPECT_TRUE(st().core);
}

TEST_F(SupervisorTest, AFailedRestartKeepsThePlanAndItsError) {
  connect("A");
  cores_.fail_start = true;
  cores_.xray_dead = true;
  check();
  EXPECT_FALSE(st().core);
  EXPECT_TRUE(st().plan);
  EXPECT_EQ(st().restarts, 1u);
  EXPECT_EQ(st().last_error, "ядро не поднялось: рядом со службой нет xray: /install/xray");
  EXPECT_EQ(dispatch_request(shared_, PreparedStatus{}, deps_.cores, {}), pipe::Status(pipe::Connecting{}));

  // The next check tries again after the next pause; once it runs 30 s the error goes.
  cores_.fail_start = false;
  sleeps_.clear();
  check();
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{1000, 2000}));
  ASSERT_TRUE(st().core);
  EXPECT_TRUE(st().last_error);
  now_ += 30s;
  check();
  EXPECT_FALSE(st().last_error);
}

// A dead run's ports are the service's through the pauses, failed restarts and giving up: the
// person learns of the end only at the page's next look. A disconnect lets them go.
TEST_F(SupervisorTest, ADeadRunsPortsStayHeldUntilARestartOrADisconnect) {
  platform::testing::FakeNetwork network;
  cores_.network = &network;
  const auto all_held = [&] {
    for (const CorePort& p : core_ports(true)) {
      if (!network.held_here(p.port, p.udp)) return false;
    }
    return true;
  };
  connect("A");
  cores_.xray_dead = true;
  cores_.fail_start = true;
  for (int restart = 1; restart <= 3; ++restart) {
    check();
    EXPECT_EQ(cores_.held_at_start.back(), core_ports(true)) << restart;
    EXPECT_TRUE(all_held()) << restart;
  }
  check();  // given up
  EXPECT_FALSE(st().plan);
  EXPECT_TRUE(all_held());
  dispatch_request(shared_, PreparedDisconnect{}, deps_.cores, {});
  EXPECT_FALSE(network.held_here(PROXY_HTTP_PORT, false));

  // A restart that starts lets them go.
  cores_.fail_start = false;
  connect("B");
  cores_.xray_dead = true;
  check();
  EXPECT_TRUE(st().core);
  EXPECT_FALSE(network.held_here(PROXY_HTTP_PORT, false));
}

// While another program holds a port of the core, every restart is refused: the person is told
// why, not "connecting", and the log says so at each refusal; giving up keeps the reason instead
// of blaming the network adapter.
TEST_F(SupervisorTest, ARestartRefusedForAHeldPortIsReportedAndLogged) {
  const pipe::Status refused = pipe::status_error("core_start_failed", "порт 10820 (UDP) занят другой программой");
  auto status = [&] { return dispatch_request(shared_, PreparedStatus{}, deps_.cores, {}); };
  connect("A");
  cores_.port_held = true;
  cores_.xray_dead = true;
  ::testing::internal::CaptureStderr();
  check();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ядра не перезапущены: порт 10820 (UDP) занят другой программой\n");
  EXPECT_TRUE(st().plan);
  EXPECT_EQ(status(), refused);

  ::testing::internal::CaptureStderr();
  check();
  check();
  check();  // the fourth without a stable run: given up
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ядра не перезапущены: порт 10820 (UDP) занят другой программой\n"
            "ядра не перезапущены: порт 10820 (UDP) занят другой программой\n"
            "ядра не подняты, перезапуски прекращены: порт 10820 (UDP) занят другой программой\n");
  EXPECT_FALSE(st().plan);
  EXPECT_EQ(status(), refused);

  // Another failure keeps the rule of the plan: "connecting" until given up, then the give-up text.
  shared_.state = ServiceState{};
  cores_.port_held = false;
  connect("B");
  cores_.fail_start = true;
  cores_.xray_dead = true;
  ::testing::internal::CaptureStderr();
  check();
  EXPECT_EQ(status(), pipe::Status(pipe::Connecting{}));
  check();
  check();
  check();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ядра не подняты, перезапуски прекращены: " +
                                                         std::string(SUPERVISOR_GIVE_UP_TEXT) + "\n");
  EXPECT_EQ(status(), pipe::status_error("core_start_failed", SUPERVISOR_GIVE_UP_TEXT));

  // A restart that succeeds after a refusal is "connected" again.
  shared_.state = ServiceState{};
  cores_.fail_start = false;
  connect("C");
  cores_.port_held = true;
  cores_.xray_dead = true;
  ::testing::internal::CaptureStderr();
  check();
  cores_.port_held = false;
  check();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st().core);
  EXPECT_FALSE(st().port_refusal);
  EXPECT_EQ(status(), pipe::Status(pipe::Connected{"C", PROXY_HTTP_PORT}));
}

TEST_F(SupervisorTest, ARequestDuringThePauseDecides) {
  struct Case {
    const char* what;
    std::function<void(ServiceState&, FakeCores&)> during_pause;
    std::vector<std::string> started_after;  // starts after the connect of "A"
    std::optional<std::string> plan_after;
  } cases[] = {
      {"connect started its own cores",
       [](ServiceState& st, FakeCores& cores) {
         st.set_plan(plan_named("B"));
         auto core = cores.control().start_core(plan_named("B"), st.held_ports);
         st.core.emplace(std::move(*core));
       },
       {"B"}, "B"},
      {"disconnect", [](ServiceState& st, FakeCores&) { st.clear_plan(); }, {}, std::nullopt},
      // A connect whose cores then died and were removed by a status request: the copy of A
      // must not be started under B's plan.
      {"connect whose cores died", [](ServiceState& st, FakeCores&) { st.set_plan(plan_named("B")); },
       {}, "B"},
  };
  for (const auto& c : cases) {
    SetUp();
    shared_.state = ServiceState{};
    cores_.started.clear();
    sleeps_.clear();
    connect("A");
    cores_.xray_dead = true;
    during_sleep_ = [&](size_t n, ServiceState& st) {
      if (n == 2) c.during_pause(st, cores_);
    };
    check();
    std::vector<std::string> expect = {"A"};
    expect.insert(expect.end(), c.started_after.begin(), c.started_after.end());
    EXPECT_EQ(cores_.started, expect) << c.what;
    EXPECT_EQ(st().plan ? std::optional(st().plan->display_name) : std::nullopt, c.plan_after) << c.what;
    EXPECT_EQ(st().restarts, 0u) << c.what;
    during_sleep_ = nullptr;
  }
}

TEST_F(SupervisorTest, MarksTheChannelInUseAsSeen) {
  connect("A");
  struct Case {
    int64_t index;
    std::vector<std::string> seen;
  } cases[] = {{-1, {}}, {1, {"b"}}, {0, {"a"}}, {3, {}}, {INT64_MIN, {}}};
  for (const auto& c : cases) {
    seen_.clear();
    st().core->current->index = c.index;
    check();
    EXPECT_EQ(seen_, c.seen) << c.index;
  }
}

}  // namespace
}  // namespace mirvel::service

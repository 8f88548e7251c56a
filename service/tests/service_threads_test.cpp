#include "service/service_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/tests/fake_core_control.h"
#include "platform/pipes.h"
#include "platform/testing/test_env.h"
#include "service/worker_threads.h"
#include "platform/testing/eventually.h"
#include "platform/testing/pipe_dial.h"
#include "platform/testing/relocated_environment.h"
#include "platform/testing/scratch_dir.h"

namespace mirvel::service {
namespace {

using namespace std::chrono_literals;

// One request line to the server, waiting out a server still busy with the last client.
std::string call(platform::Pipes& pipes, const std::filesystem::path& path, const std::string& line) {
  auto d = platform::testing::dial_when_up(pipes, path, 15s);
  if (d.outcome != platform::PipeDialOutcome::connected || !d.call.send(line).ok()) return {};
  auto reply = d.call.read_line(5s);
  return reply ? *reply : std::string();
}

// The two threads as the service's start-up gets them: they serve the shared state until the
// owner stops them, and a stop ends every wait they are in at once, not at its own time limit.
TEST(ServiceThreadsTest, ServeTheSharedStateUntilTheStopEndsTheirWaits) {
  platform::testing::ScratchDir dir;
  platform::testing::TestEnv env(platform::testing::relocated_environment(dir.path()));
  testing::FakeCores cores;
  ServiceStateRef shared = make_service_state();
  ServiceThreads threads;
  PipeServerDeps pipe = service_pipe_server_deps(env);  // a 10 s limit for a client's line
  pipe.pipe.path = dir.path() / "run" / "MirvelService";
  pipe.seen_channels = [] { return std::vector<std::string>{}; };
  pipe.failed_channels = [] { return std::vector<std::string>{}; };
  pipe.cores = cores.control();
  SupervisorDeps supervisor = service_supervisor_deps(env, threads.stop_token());
  supervisor.cores = cores.control();
  supervisor.mark_seen = [](std::string_view) {};
  {
    std::lock_guard lock(shared->mutex);
    shared->state.set_plan(testing::plan_named("A"));
  }
  std::vector<std::string> started;
  ASSERT_FALSE(threads.start(shared, pipe, supervisor, [&](std::string_view t) { started.emplace_back(t); }));
  EXPECT_EQ(started, (std::vector<std::string>{"поток канала", "поток надзора"}));

  // The supervisor starts the wanted connection; the pipe server reports it.
  std::string reply;
  platform::testing::eventually([&] {
    reply = call(env.pipes(), pipe.pipe.path, "{\"cmd\":\"status\"}\n");
    return reply.find("connected\"") != std::string::npos;
  });
  EXPECT_EQ(reply, "{\"state\":\"connected\",\"node\":\"A\",\"proxy_port\":10809}\n");

  // The core dies, and the supervisor's restart pause is the longest (8 s); a client connects
  // and never sends its line.
  {
    std::lock_guard lock(shared->mutex);
    shared->state.restart_delay_step = MAX_RESTART_DELAY_STEP;
    cores.xray_dead = true;
  }
  ASSERT_TRUE(platform::testing::eventually([&] {
    std::lock_guard lock(shared->mutex);
    return !shared->state.core.has_value();
  }));
  platform::PipeDial silent;
  ASSERT_TRUE(platform::testing::eventually([&] {
    silent = env.pipes().dial(pipe.pipe.path);
    return silent.outcome == platform::PipeDialOutcome::connected;
  }));
  // Nothing tells that the server is in its read and the supervisor in its pause: a moment for
  // both to get there, and the stop must end them at once whether they have or not.
  std::this_thread::sleep_for(200ms);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> joined;
  threads.stop([&](std::string_view t) { joined.emplace_back(t); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(joined, (std::vector<std::string>{"поток канала", "поток надзора"}));

  // Nothing serves the pipe any more, and the pause ended without a restart.
  EXPECT_NE(env.pipes().dial(pipe.pipe.path).outcome, platform::PipeDialOutcome::connected);
  std::lock_guard lock(shared->mutex);
  EXPECT_FALSE(shared->state.core.has_value());
  EXPECT_EQ(cores.started, std::vector<std::string>{"A"});
}

TEST(WorkerThreadsTest, AStopReachesEveryRunningBodyJoinsItAndRefusesMore) {
  WorkerThreads workers;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workers.start([&](std::stop_token stop) {
      platform::testing::wait_for_stop(stop);
      ++finished;
    }));
  }
  // A body that has returned is joined by a later start.
  std::atomic<bool> quick_done = false;
  ASSERT_TRUE(workers.start([&](std::stop_token) { quick_done = true; }));
  ASSERT_TRUE(platform::testing::eventually([&] { return quick_done.load(); }));
  // No sign tells that the body's thread has ended, past the body's last step.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(workers.start([&](std::stop_token stop) {
    platform::testing::wait_for_stop(stop);
    ++finished;
  }));
  EXPECT_EQ(workers.unjoined(), 4u);

  workers.stop();
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(workers.unjoined(), 0u);
  bool ran = false;
  EXPECT_FALSE(workers.start([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mirvel::service

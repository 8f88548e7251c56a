#include "service/service_threads.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_core_control.h"
#include "platform/pipe_call.h"
#include "test_files.h"

namespace mirvel::service {
namespace {

using namespace std::chrono_literals;

// The two threads as the service's start-up gets them: they serve over their own socket until
// the process ends.
TEST(ServiceThreadsTest, ServeTheSharedState) {
  static testing::ScratchDir dir;  // outlives the test: the threads are never joined
  static testing::FakeCores& cores = *new testing::FakeCores;  // used by them to the end
  ServiceStateRef shared = make_service_state();
  PipeServerDeps pipe = service_pipe_server_deps();
  pipe.pipe.path = dir.path() / "run" / "MirvelService";
  pipe.seen_channels = [] { return std::vector<std::string>{}; };
  pipe.failed_channels = [] { return std::vector<std::string>{}; };
  pipe.cores = cores.control();
  SupervisorDeps supervisor = service_supervisor_deps();
  supervisor.cores = cores.control();
  supervisor.mark_seen = [](std::string_view) {};
  {
    std::lock_guard lock(shared->mutex);
    shared->state.set_plan(testing::plan_named("A"));
  }
  ASSERT_TRUE(start_service_threads(shared, pipe, supervisor).ok());

  // The supervisor starts the wanted connection; the pipe server reports it.
  std::string reply;
  for (int i = 0; i < 500 && reply.find("connected\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    auto d = platform::dial_pipe(pipe.pipe.path);
    if (d.outcome != platform::PipeDialOutcome::connected) continue;
    ASSERT_TRUE(d.call.send("{\"cmd\":\"status\"}\n").ok());
    auto line = d.call.read_line(5s);
    ASSERT_TRUE(line.ok());
    reply = *line;
  }
  EXPECT_EQ(reply, "{\"state\":\"connected\",\"node\":\"A\",\"proxy_port\":10809}\n");

  // Ends the core before the process ends.
  for (int i = 0; i < 500; ++i) {
    auto d = platform::dial_pipe(pipe.pipe.path);
    if (d.outcome != platform::PipeDialOutcome::connected) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ASSERT_TRUE(d.call.send("{\"cmd\":\"disconnect\"}\n").ok());
    EXPECT_EQ(*d.call.read_line(5s), "{\"state\":\"disconnected\"}\n");
    break;
  }
}

}  // namespace
}  // namespace mirvel::service

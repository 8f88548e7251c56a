// The desktop's exchange on the system's backend, where the system's pipe itself matters; the
// behaviours shared with the in-memory pipe are in pipe_contract_test.cpp.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/pipes.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/scripted_pipe_server.h"

namespace mirvel::platform {
namespace {

using testing::ScriptedPipeServer;
using namespace std::chrono_literals;

TEST(SystemPipeClientTest, AServerClosingUnreadFailsTheExchange) {
  ScratchRoot root;
  std::unique_ptr<Env> env = make_system_env(root.environment());
  const std::filesystem::path path = env->paths().service_pipe_path();
  ScriptedPipeServer server(env->pipes(), path, {{std::nullopt, false}});
  ASSERT_TRUE(server.listening());
  // Larger than the system's buffers, so the write is still going when the server closes; on
  // Linux that must not raise SIGPIPE.
  Result<std::string> line = env->pipes().exchange(path, std::string(4 << 20, 'r'), 30s, testing::any_pipe_server);
  EXPECT_FALSE(line.ok());
}

}  // namespace
}  // namespace mirvel::platform

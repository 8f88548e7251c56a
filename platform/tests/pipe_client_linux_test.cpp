// The desktop's exchange on the Linux backend, where the socket itself matters; the behaviours
// shared with the in-memory pipe are in pipe_contract_test.cpp, those of every system's pipe in
// pipe_client_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/pipes.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/scripted_pipe_server.h"
#include "platform/tests/unix_sockets.h"

namespace mirvel::platform {
namespace {

using testing::ScriptedPipeServer;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kTimeout = 30s;

class PipeClientTest : public ::testing::Test {
protected:
  void SetUp() override { std::filesystem::create_directories(path_.parent_path()); }

  Result<std::string> exchange(const std::filesystem::path& path, std::string_view request,
                               const PipeServerCheck& check = testing::any_pipe_server) {
    return env_->pipes().exchange(path, request, kTimeout, check);
  }

  ScratchRoot root_;
  std::unique_ptr<Env> env_ = make_system_env(root_.environment());
  std::filesystem::path path_ = env_->paths().service_pipe_path();
};

TEST_F(PipeClientTest, APathThatDoesNotFitASocketAddressIsRefused) {
  // Never cut short onto another socket's name.
  auto r = exchange(path_.parent_path() / std::string(120, 'p'), "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost().rfind("socket path too long: ", 0), 0u) << r.error().joined();
}

// The socket's credentials are those its server had when it began to listen.
TEST_F(PipeClientTest, AServerOfAnotherUserIsToldAsSuchAndARefusalWritesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  mirvel::testing::OtherUserPipeServer server(path_, 65534);
  ASSERT_TRUE(server.started());
  std::optional<PipeServerFacts> seen;
  Result<std::string> line = exchange(path_, "{\"cmd\":\"connect\",\"nodes\":[]}", [&](const PipeServerFacts& f) {
    seen = f;
    return Status(Error("not the service"));
  });
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().outermost(), "not the service");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->owner, PipeServerFacts::Owner::other);
  EXPECT_NE(seen->pid, 0u);
  EXPECT_EQ(seen->session, std::nullopt);
  EXPECT_EQ(server.received(), 0);
}

}  // namespace
}  // namespace mirvel::platform

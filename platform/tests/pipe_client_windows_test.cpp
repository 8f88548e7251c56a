// The desktop's exchange on the Windows pipe: only a pipe name is ever opened.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/pipes.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/scripted_pipe_server.h"

namespace mirvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(PipeClientWindowsTest, APathThatIsNoPipeIsNeverOpened) {
  ScratchRoot root;
  std::unique_ptr<Env> env = make_system_env(root.environment());
  const std::filesystem::path file = root.dir() / "MirvelService";
  std::ofstream(file, std::ios::binary) << "kept\n";
  for (const std::filesystem::path& path :
       {file, std::filesystem::path(L"\\\\.\\pipe\\"), std::filesystem::path(L"\\\\.\\PIPE")}) {
    Result<std::string> r = env->pipes().exchange(path, "{}", 1s, testing::any_pipe_server);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().outermost(), "cannot connect to " + path.string());
    EXPECT_EQ(env->pipes().dial(path).outcome, PipeDialOutcome::unreachable) << path;
  }
  EXPECT_EQ(testing::read_file(file), "kept\n");
}

// The service running as LocalSystem names that account as its pipe's owner, which the client
// reads from its own handle. Windows lets no other account name that owner; wine lets anyone.
TEST(PipeClientWindowsTest, APipeThatNamesTheSystemAsItsOwnerIsToldAsTheSystems) {
  ScratchRoot root;
  std::unique_ptr<Env> env = make_system_env(root.environment());
  const std::filesystem::path path = env->paths().service_pipe_path();
  PipeServerOptions options = testing::service_pipe_options(path);
  options.security = std::string("O:SY") + testing::kServicePipeSecurity;
  auto server = env->pipes().create_server(options);
  if (!server.ok()) GTEST_SKIP() << "only the system's account may name it the owner: " << server.error().joined();
  std::thread serving([&] {
    auto conn = (*server)->accept();
    if (conn) (void)testing::read_request_line(*conn);
  });
  PipeServerFacts seen;
  auto r = env->pipes().exchange(path, "{}", 5s, [&](const PipeServerFacts& facts) {
    seen = facts;
    return Status(Error("not asked"));
  });
  serving.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(seen.owner, PipeServerFacts::Owner::system);
  EXPECT_EQ(seen.pid, static_cast<uint32_t>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace mirvel::platform

// The desktop's exchange on the Windows pipe: only a pipe name is ever opened.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace mirvel::platform

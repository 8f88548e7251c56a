// The system proxy's Linux forms: the process environment, and a crash repaired across
// processes on the registry stand-in's files.
#include "desktop/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/tests/system_proxy_fixture.h"

namespace mirvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace proxy_test;

// Across another process, so on the system's registry, which keeps its keys in files: the
// desktop-call tool sets the proxy and ends with nothing restored, as a program killed between
// the set and the restore leaves it.
TEST_F(SystemProxyTest, CrashBetweenSetAndRestoreIsRepairedAtTheNextStart) {
  std::unique_ptr<Env> system = make_system_env(root_.environment());
  g_registry = &system->registry();
  seed_user_settings();
  const auto before = snapshot();
  const std::vector<std::string> environment = {
      "MIRVEL_ROOT=" + root_.root().string(), "XDG_CONFIG_HOME=" + root_.config().string(),
      "HOME=" + root_.home().string(), "TMPDIR=" + root_.temp().string(), "ASAN_OPTIONS=detect_leaks=0"};
  auto tool = system->processes().spawn(MIRVEL_TEST_BIN_DIR "/desktop-call",
                                        {"set_system_proxy", "{\"port\":" + proxy_.text() + "}"},
                                        {Stdio::null_device, Stdio::pipe, Stdio::null_device, environment});
  ASSERT_TRUE(tool.ok()) << tool.error().joined();
  auto ended = tool->wait();
  std::string answer;
  char buf[4096];
  auto out = tool->take_stdout();
  for (Result<size_t> n = out->read(buf); n && *n > 0; n = out->read(buf)) answer.append(buf, *n);
  ASSERT_TRUE(ended.ok());
  ASSERT_EQ(*ended, (ExitStatus{false, 0})) << answer;
  ASSERT_NE(snapshot(), before);
  ASSERT_TRUE(fs::exists(stash_file()));
  EXPECT_EQ(file_mode(stash_file()), 0600u);
  // As an older version left it.
  fs::permissions(stash_file().parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);

  clear_process_proxy_env();
  recover_proxy_at_start(*system);
  EXPECT_EQ(file_mode(stash_file().parent_path()), 0700u) << "narrowed at start";
  scrub_proxy_env_at_start(*system);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(stash_file()));
  for (const auto& line : log_texts()) EXPECT_EQ(line.find("убираю"), std::string::npos) << line;
}

TEST(ProcessProxyEnvTest, RemovesTheSixProxyVariablesButNotNoProxy) {
  for (auto name : PROCESS_PROXY_VARIABLES) ::setenv(std::string(name).c_str(), "http://x", 1);
  ::setenv("NO_PROXY", "keep", 1);
  clear_process_proxy_env();
  for (auto name : PROCESS_PROXY_VARIABLES) EXPECT_EQ(::getenv(std::string(name).c_str()), nullptr);
  EXPECT_STREQ(::getenv("NO_PROXY"), "keep");
  clear_process_proxy_env();  // nothing left to remove is no failure
}

}  // namespace
}  // namespace mirvel::desktop

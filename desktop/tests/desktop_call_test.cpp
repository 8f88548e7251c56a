// The desktop-call tool, run as a program: its output and exit status per kind of answer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct ToolRun {
  std::string out;
  int status = -1;
};

ToolRun run_tool(const std::string& env, const std::string& args) {
  std::string command = env + std::string(MIRVEL_TEST_BIN_DIR) + "/desktop-call " + args + " 2>/dev/null";
  ToolRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(DesktopCallTest, PrintsAnswersAndTellsThemApart) {
  char tmpl[] = "/tmp/mdc.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path root = tmpl;
  // Only the tool's environment changes: the variables go on its command line.
  const std::string env = "MIRVEL_ROOT=" + root.string() + " XDG_CONFIG_HOME=" + (root / "cfg").string() +
                          " TMPDIR=" + root.string() + " ";
  const struct {
    std::string args;
    std::string out;
    int status;
  } cases[] = {
      {"app_version", "\"0.1.20\"\n", 0},
      {"vpn_status", "{\"state\":\"service-down\"}\n", 0},
      {"ping_nodes '{\"targets\":[]}'", "[]\n", 0},
      {"set_autostart '{\"on\":\"yes\"}'",
       "\"command set_autostart: argument `on`: invalid type: string \\\"yes\\\", expected a boolean\"\n", 1},
      {"hide_window", "\"command hide_window: the calling window is unknown\"\n", 1},
      {"Vpn_status", "", 2},
      {"log_line '{\"line\":'", "", 2},
      {"", "", 2},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool(env, c.args);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
  std::filesystem::remove_all(root);
}

}  // namespace

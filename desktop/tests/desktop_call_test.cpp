// The desktop-call tool, run as a program: its output and exit status per kind of answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/testing/pipe_text.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/read_file.h"

namespace {

using mirvel::platform::ChildProcess;
using mirvel::platform::Stdio;

mirvel::platform::Processes& processes() {
  static const auto env = mirvel::platform::make_system_env(mirvel::platform::ProcessEnvironment());
  return env->processes();
}

// One desktop-call started without waiting, with exactly the environment `env`; its answer
// stays in its output pipe, which holds far more than one answer.
std::optional<ChildProcess> start_tool(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  auto child = processes().spawn(std::string(MIRVEL_TEST_BIN_DIR) + "/desktop-call", args,
                                 {Stdio::null_device, Stdio::pipe, Stdio::null_device, env});
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().joined());
  if (!child) return std::nullopt;
  return std::move(*child);
}

struct ToolRun {
  std::string out;
  int status = -1;
};

// Waits for the tool's end: what it printed and its exit code, -1 when it did not exit.
ToolRun finish(std::optional<ChildProcess>& tool) {
  ToolRun r;
  if (!tool) return r;
  auto st = tool->wait();
  if (auto out = tool->take_stdout()) r.out = mirvel::platform::testing::read_to_end(*out);
  if (st && !st->signalled) r.status = st->code;
  return r;
}

ToolRun run_tool(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  auto tool = start_tool(env, args);
  return finish(tool);
}

TEST(DesktopCallTest, PrintsAnswersAndTellsThemApart) {
  mirvel::platform::ScratchRoot scratch;
  const std::filesystem::path root = scratch.dir();
  const std::vector<std::string> env = {"MIRVEL_ROOT=" + root.string(), "XDG_CONFIG_HOME=" + (root / "cfg").string(),
                                        "HOME=" + root.string(), "TMPDIR=" + root.string()};
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"app_version"}, "\"0.1.20\"\n", 0},
      {{"vpn_status"}, "{\"state\":\"service-down\"}\n", 0},
      {{"ping_nodes", "{\"targets\":[]}"}, "[]\n", 0},
      {{"set_autostart", "{\"on\":\"yes\"}"},
       "\"command set_autostart: argument `on`: invalid type: string \\\"yes\\\", expected a boolean\"\n", 1},
      {{"hide_window"}, "\"command hide_window: the calling window is unknown\"\n", 1},
      {{"Vpn_status"}, "", 2},
      {{"log_line", "{\"line\":"}, "", 2},
      {{}, "", 2},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool(env, c.args);
    const std::string args = c.args.empty() ? "" : c.args.front();
    EXPECT_EQ(r.out, c.out) << args;
    EXPECT_EQ(r.status, c.status) << args;
  }
}

std::string read_text(const std::filesystem::path& p) { return mirvel::platform::testing::read_file(p, ""); }

// Two desktop programs of one person can run at once. Many processes storing and reading the
// device at the same moment: every store succeeds, no read ever finds the token gone, and the
// file ends up holding one writer's token and e-mail together.
TEST(DesktopCallTest, ManyProcessesStoreAndReadTheDeviceAtOnce) {
  mirvel::platform::ScratchRoot scratch;
  const std::filesystem::path root = scratch.dir();
  std::filesystem::create_directories(root / "etc");
  std::ofstream(root / "etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
  const std::vector<std::string> env = {"MIRVEL_ROOT=" + root.string(),
                                        "XDG_CONFIG_HOME=" + (root / "cfg").string(),
                                        "HOME=" + root.string(), "TMPDIR=" + root.string(),
                                        "ASAN_OPTIONS=detect_leaks=0"};
  auto remember = [](const std::string& k) {
    return std::vector<std::string>{
        "remember_device", "{\"token\":\"t-" + k + "\",\"email\":\"e-" + k + "@example.com\"}"};
  };
  ASSERT_EQ(run_tool(env, remember("init")).status, 0);

  constexpr int kWriters = 40, kReaders = 80;
  std::vector<std::optional<ChildProcess>> writers, readers;
  for (int i = 0; i < kWriters + kReaders; ++i) {
    bool writes = i % 3 == 0 && static_cast<int>(writers.size()) < kWriters;
    if (writes) {
      writers.push_back(start_tool(env, remember(std::to_string(i))));
    } else {
      readers.push_back(start_tool(env, {"device_token"}));
    }
  }
  for (auto& writer : writers) {
    ToolRun r = finish(writer);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "null\n");
  }
  for (auto& reader : readers) {
    ToolRun r = finish(reader);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with("\"t-") && r.out.ends_with("\"\n")) << r.out;
  }

  ToolRun last = run_tool(env, {"device_token"});
  ASSERT_EQ(last.status, 0);
  std::string token = last.out;  // "t-K"
  ASSERT_TRUE(token.starts_with("\"t-")) << token;
  std::string k = token.substr(3, token.size() - 5);
  std::string record = read_text(root / "cfg/Mirvel/device.json");
  EXPECT_NE(record.find("\"email\": \"e-" + k + "@example.com\""), std::string::npos)
      << "token and e-mail of one writer: " << token << record;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root / "cfg/Mirvel")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"device.json"}) << "no temporary file stays";
}

}  // namespace

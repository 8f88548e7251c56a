// The desktop-call tool, run as a program: its output and exit status per kind of answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// One desktop-call started without waiting; its answer goes to `out`.
pid_t start_tool(const std::vector<std::string>& env, const std::vector<std::string>& args,
                 const std::filesystem::path& out) {
  std::string tool = std::string(MIRVEL_TEST_BIN_DIR) + "/desktop-call";
  std::vector<char*> argv{tool.data()};
  std::vector<std::string> args_copy = args, env_copy = env;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(120);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Two desktop programs of one person can run at once. Many processes storing and reading the
// device at the same moment: every store succeeds, no read ever finds the token gone, and the
// file ends up holding one writer's token and e-mail together.
TEST(DesktopCallTest, ManyProcessesStoreAndReadTheDeviceAtOnce) {
  char tmpl[] = "/tmp/mdc.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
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
  auto wait_for = [](pid_t pid) {
    int raw = 0;
    return ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  ASSERT_EQ(wait_for(start_tool(env, remember("init"), root / "init.out")), 0);

  constexpr int kWriters = 40, kReaders = 80;
  std::vector<std::pair<pid_t, std::filesystem::path>> writers, readers;
  for (int i = 0; i < kWriters + kReaders; ++i) {
    bool writes = i % 3 == 0 && static_cast<int>(writers.size()) < kWriters;
    std::filesystem::path out = root / ("out-" + std::to_string(i));
    if (writes) {
      writers.emplace_back(start_tool(env, remember(std::to_string(i)), out), out);
    } else {
      readers.emplace_back(start_tool(env, {"device_token"}, out), out);
    }
  }
  for (const auto& [pid, out] : writers) {
    EXPECT_EQ(wait_for(pid), 0) << read_text(out);
    EXPECT_EQ(read_text(out), "null\n");
  }
  for (const auto& [pid, out] : readers) {
    EXPECT_EQ(wait_for(pid), 0) << read_text(out);
    std::string answer = read_text(out);
    EXPECT_TRUE(answer.starts_with("\"t-") && answer.ends_with("\"\n")) << answer;
  }

  ASSERT_EQ(wait_for(start_tool(env, {"device_token"}, root / "last.out")), 0);
  std::string token = read_text(root / "last.out");  // "t-K"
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
  std::filesystem::remove_all(root);
}

}  // namespace

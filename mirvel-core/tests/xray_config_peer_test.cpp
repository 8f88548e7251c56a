// Debian's v2ray, an older relative of xray, reads the same document structure for Trojan and
// VLESS over TCP and ignores keys it does not know, so its config test checks what it can of our
// documents: the JSON itself, ports, addresses, UUIDs, inbounds, outbounds, the routing rules and
// the balancer. It knows neither REALITY nor gRPC/xhttp nor Hysteria.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config_fixtures.h"
#include "core/xray_config.h"

extern char** environ;

namespace mirvel {
namespace {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

struct RunResult {
  int exit_code = -1;
  std::string output;
};

// Runs `program` with `args`, hands it `input` on standard input and collects both output
// streams.
RunResult run_with_input(const std::string& program, std::vector<std::string> args,
                         const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  RunResult result;
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  // The document is far smaller than a pipe buffer, and v2ray reads it whole before it prints.
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(in[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(XrayConfigPeerTest, V2rayAcceptsTrojanAndVlessTcpDocuments) {
  const std::string v2ray = find_on_path("v2ray");
  if (v2ray.empty()) GTEST_SKIP() << "v2ray is not installed";
  std::signal(SIGPIPE, SIG_IGN);  // a v2ray that quits early must fail the test, not end it
  const auto nodes = testing::golden_nodes();
  const std::vector<std::pair<std::string, std::vector<ServerNode>>> lists = {
      {"trojan", {nodes.at("trojan")}},
      {"vless tcp", {nodes.at("vless_tcp")}},
      {"both, balanced", {nodes.at("vless_tcp"), nodes.at("trojan")}},
  };
  const LocalProxy modes[] = {{10808, true}, {10820, false}};
  for (const auto& [name, list] : lists) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(name + " on port " + std::to_string(mode.port));
      const auto text = build_xray_config(list, mode);
      ASSERT_TRUE(text);
      const RunResult run = run_with_input(v2ray, {"-test", "-config", "stdin:"}, *text);
      EXPECT_EQ(run.exit_code, 0) << run.output;
      EXPECT_NE(run.output.find("Configuration OK."), std::string::npos) << run.output;
    }
  }
  // The check has teeth: v2ray refuses a broken identifier.
  ServerNode bad = nodes.at("vless_tcp");
  std::get<Vless>(bad.protocol).uuid = "not-a-uuid";
  const RunResult run = run_with_input(v2ray, {"-test", "-config", "stdin:"},
                                       *build_xray_config(std::vector{bad}, modes[0]));
  EXPECT_NE(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace mirvel

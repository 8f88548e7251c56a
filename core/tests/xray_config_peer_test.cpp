// Debian's v2ray, an older relative of xray, reads the same document structure for Trojan and
// VLESS over TCP and ignores keys it does not know, so its config test checks what it can of our
// documents: the JSON itself, ports, addresses, UUIDs, inbounds, outbounds, the routing rules and
// the balancer. It knows neither REALITY nor gRPC/xhttp nor Hysteria.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/tests/config_fixtures.h"
#include "core/xray_config.h"
#include "platform/env.h"
#include "platform/testing/pipe_text.h"

namespace mirvel {
namespace {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    const auto perms = std::filesystem::status(candidate, ec).permissions();
    const bool runnable = !ec && std::filesystem::is_regular_file(candidate, ec) &&
                          (perms & std::filesystem::perms::others_exec) != std::filesystem::perms::none;
    if (!dir.empty() && runnable) return candidate.string();
  }
  return {};
}

struct RunResult {
  int exit_code = -1;
  std::string output;
};

// Runs `program` with `args`, hands it `input` on standard input and collects both output
// streams, standard output first.
RunResult run_with_input(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input) {
  static const auto env = platform::make_system_env(platform::ProcessEnvironment());
  RunResult result;
  auto child = env->processes().spawn(program, args, {platform::Stdio::pipe, platform::Stdio::pipe,
                                                      platform::Stdio::pipe});
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().joined();
    return result;
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::string errors;
  std::thread err_reader([&] { errors = platform::testing::read_to_end(*err); });
  // The document is far smaller than a pipe buffer, and v2ray reads it whole before it prints; a
  // v2ray that quits early fails the write, which the test sees in the exit code.
  (void)in->write_all(input);
  in->close();
  result.output = platform::testing::read_to_end(*out);
  err_reader.join();
  result.output += errors;
  auto status = child->wait();
  result.exit_code = status && !status->signalled ? status->code : -1;
  return result;
}

TEST(XrayConfigPeerTest, V2rayAcceptsTrojanAndVlessTcpDocuments) {
  const std::string v2ray = find_on_path("v2ray");
  if (v2ray.empty()) GTEST_SKIP() << "v2ray is not installed";
  platform::ignore_sigpipe();  // a v2ray that quits early must fail the test, not end it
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

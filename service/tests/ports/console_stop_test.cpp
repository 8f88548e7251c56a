// `mirvel-service run` in a console: Ctrl+C or a TERM stops it the way the service manager's
// stop does, so no core outlives it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "harness/program_session.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process_groups.h"
#include "platform/testing/read_file.h"

namespace mirvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::eventually;
using platform::testing::read_file;

// With proxy_only false the connect needs both cores, so the stop has two processes to end.
const nlohmann::json kConnect = nlohmann::json::parse(
    R"({"cmd":"connect","proxy_only":false,"country":"Тест","nodes":[{"id":"1","address":"127.0.0.1",)"
    R"("port":443,"remark":"Тест 1","raw":"trojan://x","protocol":{"Trojan":{"password":"pw","sni":"s"}}}]})");

// The state letter follows the last ')' and a space, as the S in "42 (xray) S 1"; searching from
// the end copes with a name that itself holds a ')'. A zombie counts as ended, and so does a
// missing pid or stat text.
bool alive(const fs::path& pid_file) {
  std::string pid = read_file(pid_file, "");
  if (pid.empty()) return false;
  std::string stat = read_file("/proc/" + std::to_string(std::stoul(pid)) + "/stat", "");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

class ConsoleStop : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleStop, TakesTheTunnelDownEndsTheCoresAndExitsWithZero) {
  mirvel::testing::ServiceRun run({}, "fake-desktop");  // the service never starts a desktop here
  ASSERT_TRUE(run.ok()) << run.log();
  EXPECT_EQ(run.call(kConnect).value("state", ""), "connected");
  const fs::path xray = run.records() + "/xray-1.pid", singbox = run.records() + "/sing-box-1.pid";
  // Without seeing both alive first, the checks after the stop would also pass for cores that
  // never ran.
  ASSERT_TRUE(eventually([&] { return alive(xray) && alive(singbox); })) << run.log();

  // The signal goes to the service's pid alone, not to its group, so the cores' end is the
  // service's own doing.
  ASSERT_EQ(::kill(pid_t(run.pid()), GetParam()), 0);
  EXPECT_EQ(run.wait(30s), 0) << run.log();
  EXPECT_FALSE(alive(xray));
  EXPECT_FALSE(alive(singbox));
  // Nothing of its process group is left, where its cores run.
  EXPECT_FALSE(platform::testing::kill_process_group(run.pid()));
  // Read after the exit, so the closing lines are already in it.
  std::string log = run.log();
  EXPECT_NE(log.find("остановка: получен запрос остановки из консоли\n"), std::string::npos) << log;
  EXPECT_NE(log.find("служба остановлена\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("служба остановлена с ошибкой"), std::string::npos) << log;
}

// SIGINT is what Ctrl+C sends; the generator names the two runs Int and Term.
INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? std::string("Int") : "Term"; });

}  // namespace
}  // namespace mirvel::service

// The product under Xvfb with the web engine's inspector switched on in its environment: no
// inspector listens, and no helper of the engine inherits the switch.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/program_session.h"
#include "platform/testing/eventually.h"

namespace mirvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port nobody listens on now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool someone_listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(ProgramEngineVariables, TheInspectorSwitchesNeverReachTheWebEngine) {
  XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  platform::testing::ScratchDir home;
  const int http_port = free_port(), inspector_port = free_port();
  Program p(program_path("mirvel-desktop"), x.display(), home.path(),
            {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http_port),
             "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port), "JSC_useDollarVM=1"});

  // The web process runs once the page is being shown; its environment is the program's. The
  // program runs under a session bus of its own, so the helper is a grandchild or further.
  const int web_process = platform::testing::until(
      [&] {
        std::vector<int> below = children_of(p.pid());
        for (size_t i = 0; i < below.size(); ++i) {
          if (read_all("/proc/" + std::to_string(below[i]) + "/comm").starts_with("WebKitWebProces")) return below[i];
          for (int grandchild : children_of(below[i])) below.push_back(grandchild);
        }
        return 0;
      },
      [](int found) { return found != 0; }, 40s, 200ms);
  ASSERT_NE(web_process, 0) << p.standard_error();
  // Past the engine's own start, where an inspector would open.
  EXPECT_TRUE(platform::testing::nothing_happens_for(
      2s, [&] { return someone_listens(http_port) || someone_listens(inspector_port); }, 100ms));

  const std::string environment = read_all("/proc/" + std::to_string(web_process) + "/environ");
  EXPECT_EQ(environment.find("WEBKIT_INSPECTOR"), std::string::npos);
  EXPECT_EQ(environment.find("JSC_useDollarVM"), std::string::npos);
  EXPECT_FALSE(someone_listens(http_port));
  EXPECT_FALSE(someone_listens(inspector_port));
  EXPECT_FALSE(p.wait(0ms).has_value()) << "the program ended: " << p.standard_error();
}

}  // namespace
}  // namespace mirvel::testing

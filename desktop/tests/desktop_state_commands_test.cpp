// The commands that keep state outside the program, each call a separate desktop-call process:
// what one process writes (registry stand-in, device.json, app.log, the stash) the next one reads.
#include <gtest/gtest.h>

#include "desktop/tests/desktop_test_root.h"
#include "harness/https_test_server.h"

namespace mirvel::desktop {
namespace {

// One scratch root lasts for the whole test, so the separate processes share nothing but the files
// under it.
class DesktopStateCommandsTest : public ::testing::Test {
protected:
  // The tool's printed answer, without its line feed.
  std::string tool(const std::string& command, const std::string& arguments = "{}") {
    // The shell truncates this one file at each call, so an answer must be read before the next
    // call. The arguments stand in single quotes, which keeps the double quotes of JSON intact but
    // means they must not hold a single quote themselves.
    auto out = root_.dir() / "answer";
    // The tool reads its folders from its own environment, which points into the scratch root.
    std::string line = "env MIRVEL_ROOT=" + root_.root().string() + " XDG_CONFIG_HOME=" + root_.config().string() +
                       " HOME=" + root_.home().string() + " TMPDIR=" + root_.temp().string() + " " +
                       std::string(MIRVEL_TEST_BIN_DIR) + "/desktop-call " + command + " '" + arguments + "' >" +
                       out.string() + " 2>/dev/null";
    (void)std::system(line.c_str());
    // The exit status and the error output are dropped, so a failed call shows only as an answer
    // that differs from the expected one.
    std::string text = slurp(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  ScratchRoot root_;
};

TEST_F(DesktopStateCommandsTest, StateOutlivesEachCall) {
  std::uint16_t listening = 0;
  int fd = mirvel::testing::listen_on_loopback(listening);
  const std::string port = std::to_string(listening);

  EXPECT_EQ(tool("set_system_proxy", "{\"port\":" + port + "}"), R"({"enable":0,"server":"","bypass":""})");
  // The first call has already switched the proxy on, yet the answer still shows it off: it comes
  // from proxy-before.json, so a repeated set cannot overwrite the settings to go back to.
  EXPECT_EQ(tool("set_system_proxy", "{\"port\":" + port + "}"), R"({"enable":0,"server":"","bypass":""})")
      << "the second set answers the stash";
  EXPECT_TRUE(std::filesystem::exists(root_.config() / "Mirvel/proxy-before.json"));
  EXPECT_EQ(tool("restore_system_proxy", R"({"saved":{"enable":0,"server":"","bypass":""}})"), "null");
  EXPECT_FALSE(std::filesystem::exists(root_.config() / "Mirvel/proxy-before.json"));
  mirvel::testing::close_listener(fd);

  EXPECT_EQ(tool("device_token"), "null");
  const std::string id = tool("device_id");
  // 64 hex digits and the two quotes of the JSON string make 66.
  EXPECT_EQ(id.size(), 66u);
  EXPECT_EQ(tool("remember_device", R"({"token":"t-1","email":"a@b"})"), "null");
  EXPECT_EQ(tool("device_token"), "\"t-1\"");
  EXPECT_EQ(tool("remember_device", R"({"token":"t-2"})"), "null");
  EXPECT_EQ(slurp(root_.config() / "Mirvel/device.json").find("a@b"), std::string::npos)
      << "a call without email clears it";
  // Both stores above rewrote the token and e-mail but had to carry the id over.
  EXPECT_EQ(tool("device_id"), id);

  EXPECT_EQ(tool("autostart_enabled"), "false");
  EXPECT_EQ(tool("set_autostart", R"({"on":true})"), "null");
  EXPECT_EQ(tool("autostart_enabled"), "true");
  EXPECT_EQ(tool("set_autostart", R"({"on":false})"), "null");
  EXPECT_EQ(tool("autostart_enabled"), "false");

  EXPECT_EQ(tool("log_line", R"({"line":"страница: готово"})"), "null");
  std::string log = slurp(root_.config() / "Mirvel/app.log");
  EXPECT_NE(log.find(" прокси Windows: пробую включить на " + port + "\n"), std::string::npos);
  // The proxy line came from a much earlier process, so finding it here as well shows that the log
  // is appended to.
  EXPECT_TRUE(log.ends_with(" страница: готово\n"));
}

}  // namespace
}  // namespace mirvel::desktop

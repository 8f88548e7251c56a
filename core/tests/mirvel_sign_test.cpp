// The signing tool as packaging runs it: sign for a program and version, verify and read back
// what each file was signed as.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/testing/pipe_text.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int code;
  std::string out;
};

ToolRun run(const std::vector<std::string>& args) {
  static const auto env = platform::make_system_env(platform::ProcessEnvironment());
  ToolRun r{-1, ""};
  const fs::path tool = fs::path(MIRVEL_TEST_BIN_DIR) / platform::exe_file_name("mirvel-sign");
  auto child = env->processes().spawn(tool, args, {platform::Stdio::null_device, platform::Stdio::pipe,
                                                   platform::Stdio::null_device});
  if (!child) {
    ADD_FAILURE() << "cannot start " << tool << ": " << child.error().joined();
    return r;
  }
  auto out = child->take_stdout();
  r.out = platform::testing::read_to_end(*out);
  // Windows' text mode ends a printed line with CR LF.
  for (size_t at; (at = r.out.find("\r\n")) != std::string::npos;) r.out.erase(at, 1);
  auto status = child->wait();
  r.code = status && !status->signalled ? status->code : -1;
  return r;
}

TEST(MirvelSign, SignsForAProgramAndVersionAndVerifyTellsBoth) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("mirvel-sign-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), a = (dir / "a").string(), b = (dir / "b").string();
  const ToolRun made = run({"keygen", key});
  ASSERT_EQ(made.code, 0);
  const std::string pub = made.out.substr(0, 64);
  std::ofstream(a) << "MZ program a";
  std::ofstream(b) << "MZ program b";

  EXPECT_EQ(run({"sign", "--program", "mirvel-service", "--version", "0.2.0", key, a}).code, 0);
  EXPECT_EQ(run({"sign", "--version", "0.2.0", "--program", "mirvel-desktop", key, b}).code, 0);
  EXPECT_EQ(run({"verify", pub, a, b}).out,
            a + ": signed as mirvel-service 0.2.0\n" + b + ": signed as mirvel-desktop 0.2.0\n");
  // Signing again replaces the block: the file names the last release it was signed as.
  EXPECT_EQ(run({"sign", "--program", "mirvel-service", "--version", "0.2.1", key, a}).code, 0);
  const ToolRun again = run({"verify", pub, a});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, a + ": signed as mirvel-service 0.2.1\n");

  // Without a program and a version, or with texts a block cannot hold, nothing is signed.
  const std::vector<std::vector<std::string>> refused = {
      {"sign", key, b},
      {"sign", "--program", "mirvel-desktop", key, b},
      {"sign", "--program", "mirvel desktop", "--version", "1", key, b},
      {"sign", "--program", "mirvel-desktop", "--version", "", key, b},
  };
  for (const auto& args : refused) EXPECT_NE(run(args).code, 0) << ::testing::PrintToString(args);
  const ToolRun unchanged = run({"verify", pub, b});
  EXPECT_EQ(unchanged.out, b + ": signed as mirvel-desktop 0.2.0\n");

  // A key of small order or in a second encoding is refused before any file is looked at.
  for (const char* unsound : {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                              "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    const ToolRun refused_key = run({"verify", unsound, a});
    EXPECT_EQ(refused_key.code, 1) << unsound;
    EXPECT_EQ(refused_key.out, "") << unsound;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirvel

// What the built programs say of themselves: their version, and whether they trust a
// development release key that lies in a build folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/build_identity.h"
#include "harness/program_session.h"

namespace mirvel::testing {
namespace {

using namespace std::chrono_literals;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST(ProgramVersion, BothProgramsNameTheirVersionAndADevelopmentKey) {
  const std::string mark = built_with_development_key() ? " (development release key, not for distribution)" : "";
  for (const std::string program : {"mirvel-service", "mirvel-desktop"}) {
    EXPECT_EQ(output_of(program_path(program) + " --version 2>/dev/null"),
              program + " " + std::string(build_version()) + mark + "\n");
  }
}

TEST(ProgramVersion, ADevelopmentBuildSaysSoFirstOfAll) {
  if (!built_with_development_key()) GTEST_SKIP() << "this build trusts the makers' key";
  platform::testing::ScratchDir home;
  Program p(program_path("mirvel-desktop"), "", home.path());
  ASSERT_TRUE(p.wait(30s).has_value());
  // The session bus shares the stream; of the program's own lines the banner is the first.
  const std::string err = p.standard_error();
  const size_t banner = err.find(program_banner("mirvel-desktop") + "\n");
  ASSERT_NE(banner, std::string::npos) << err;
  EXPECT_TRUE(banner == 0 || err[banner - 1] == '\n') << err;
  EXPECT_LT(banner, err.find("не удалось запустить окно Mirvel")) << err;
}

}  // namespace
}  // namespace mirvel::testing

// The real program at its start: what writers killed before their rename left in the per-user
// data folder goes, once old enough to be nobody's at work.

#include <gtest/gtest.h>

#include <fstream>

#include "harness/program_session.h"

namespace mirvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramStart, ClearsTheTemporaryFilesOfKilledWriters) {
  XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  platform::testing::ScratchDir home;
  const fs::path data = fs::path(home.path()) / "config" / "Mirvel";
  fs::create_directories(data);
  const fs::path stale[] = {data / "device.json.tmp.0123456789abcdef", data / "proxy-before.json.tmp.fedcba9876543210"};
  const fs::path young = data / "device.json.tmp.00000000000000aa";
  const fs::path other = data / "notes.json.tmp.0123456789abcdef";
  for (const fs::path& p : {stale[0], stale[1], young, other}) std::ofstream(p) << "{\"id\": ";
  for (const fs::path& p : {stale[0], stale[1], other}) fs::last_write_time(p, fs::last_write_time(p) - 5min);

  Program p(program_path("mirvel-desktop-test"), x.display(), home.path());
  ASSERT_TRUE(p.wait_for("window.fixtureReport", 40s).is_object()) << p.standard_error();
  for (const fs::path& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(young)) << "a writer may still be at it";
  EXPECT_TRUE(fs::exists(other)) << "not a file of the program's";
}

}  // namespace
}  // namespace mirvel::testing

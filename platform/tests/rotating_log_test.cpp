#include "platform/rotating_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/backend/whole_file.h"
#include "platform/testing/file_modes.h"
#include "platform/testing/run_at_once.h"
#include "platform/testing/scratch_dir.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

class RotatingLogTest : public ::testing::Test {
protected:
  fs::path log() const { return dir_ / "app.log"; }
  fs::path old() const { return dir_ / "app.log.old"; }
  testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(RotatingLogTest, RotatesAboveTheLimitOnly) {
  ASSERT_TRUE(write_whole_file(log(), std::string(10, 'a')).ok());
  ASSERT_TRUE(append_to_rotating_log(log(), old(), 10, "b\n").ok());  // at the limit: appended
  EXPECT_EQ(*read_whole_file(log()), std::string(10, 'a') + "b\n");
  EXPECT_FALSE(fs::exists(old()));
  ASSERT_TRUE(append_to_rotating_log(log(), old(), 10, "c\n").ok());
  EXPECT_EQ(*read_whole_file(log()), "c\n");
  EXPECT_EQ(*read_whole_file(old()), std::string(10, 'a') + "b\n");
  EXPECT_TRUE(testing::has_mode(log(), 0600)) << testing::access_text(log());

  // A failed rotation leaves the line to the large file.
  fs::remove(old());
  fs::create_directories(old() / "in-the-way");
  ASSERT_TRUE(write_whole_file(log(), std::string(20, 'a')).ok());
  ASSERT_TRUE(append_to_rotating_log(log(), old(), 10, "d\n").ok());
  EXPECT_EQ(*read_whole_file(log()), std::string(20, 'a') + "d\n");
}

TEST_F(RotatingLogTest, AnExistingLogIsNarrowedToItsOwner) {
  if (testing::runs_under_wine()) GTEST_SKIP() << "wine takes no others' bits away for a DACL without them";
  ASSERT_TRUE(write_whole_file(log(), "earlier\n").ok());
  ASSERT_TRUE(testing::set_mode(log(), 0644));
  ASSERT_TRUE(append_to_rotating_log(log(), old(), 1000, "next\n").ok());
  EXPECT_EQ(*read_whole_file(log()), "earlier\nnext\n");
  EXPECT_TRUE(testing::has_mode(log(), 0600)) << testing::access_text(log());
}

// Processes logging at once past a small limit rotate it over and over. Under the lock a log is
// rotated only while it is above the limit and nobody appends to it afterwards, so the previous
// generation is always larger than the limit (a second rotation by a process that saw the same
// large log would put a small fresh one there), and every line in either file is whole.
TEST_F(RotatingLogTest, ProcessesAtOnceRotateEachGenerationOnce) {
  constexpr uint64_t kLimit = 2000;
  // Each of wine's file calls is a round trip to its server: fewer writers keep the run short.
  const int processes = testing::runs_under_wine() ? 6 : 16;
  constexpr int kLines = 150;
  auto statuses = testing::run_at_once(processes, [&](int p) {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "p" + std::to_string(p) + " " + std::to_string(i) + " " + std::string(30, 'x') + "\n";
      if (!append_to_rotating_log(log(), old(), kLimit, line)) return 3;
      std::error_code ec;
      const uintmax_t previous = fs::file_size(old(), ec);
      if (!ec && previous <= kLimit) return 4;
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(processes, 0));
  for (const fs::path& file : {log(), old()}) {
    std::istringstream lines(*read_whole_file(file));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("p") && line.ends_with(std::string(30, 'x'))) << line;
    }
  }
  EXPECT_GT(fs::file_size(old()), kLimit);
}

}  // namespace
}  // namespace mirvel::platform

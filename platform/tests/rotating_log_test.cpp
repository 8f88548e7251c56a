#include "platform/rotating_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "platform/whole_file.h"
#include "platform/testing/forked_children.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

class RotatingLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvt-log-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path log() const { return dir_ / "app.log"; }
  fs::path old() const { return dir_ / "app.log.old"; }
  fs::path dir_;
};

TEST_F(RotatingLogTest, RotatesAboveTheLimitOnly) {
  ASSERT_TRUE(write_whole_file(log(), std::string(10, 'a')).ok());
  ASSERT_TRUE(append_to_rotating_log(log(), old(), 10, "b\n").ok());  // at the limit: appended
  EXPECT_EQ(*read_whole_file(log()), std::string(10, 'a') + "b\n");
  EXPECT_FALSE(fs::exists(old()));
  ASSERT_TRUE(append_to_rotating_log(log(), old(), 10, "c\n").ok());
  EXPECT_EQ(*read_whole_file(log()), "c\n");
  EXPECT_EQ(*read_whole_file(old()), std::string(10, 'a') + "b\n");
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed rotation leaves the line to the large file.
  fs::remove(old());
  fs::create_directories(old() / "in-the-way");
  ASSERT_TRUE(write_whole_file(log(), std::string(20, 'a')).ok());
  ASSERT_TRUE(append_to_rotating_log(log(), old(), 10, "d\n").ok());
  EXPECT_EQ(*read_whole_file(log()), std::string(20, 'a') + "d\n");
}

// Processes logging at once past a small limit rotate it over and over. Under the lock a log is
// rotated only while it is above the limit and nobody appends to it afterwards, so the previous
// generation is always larger than the limit (a second rotation by a process that saw the same
// large log would put a small fresh one there), and every line in either file is whole.
TEST_F(RotatingLogTest, ProcessesAtOnceRotateEachGenerationOnce) {
  constexpr uint64_t kLimit = 2000;
  constexpr int kProcesses = 16, kLines = 150;
  auto statuses = run_in_children(kProcesses, [&](int p) {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "p" + std::to_string(p) + " " + std::to_string(i) + " " + std::string(30, 'x') + "\n";
      if (!append_to_rotating_log(log(), old(), kLimit, line)) return 3;
      struct stat st {};
      if (::stat(old().c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) <= kLimit) return 4;
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));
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

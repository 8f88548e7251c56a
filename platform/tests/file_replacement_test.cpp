#include "platform/file_replacement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/os_error.h"
#include "platform/whole_file.h"
#include "platform/testing/forked_children.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

class FileReplacementTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvt-replace-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::string read(const fs::path& p) {
    auto text = read_whole_file(p);
    return text ? *text : "<unreadable>";
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
};

TEST_F(FileReplacementTest, ReplacesWholeWithTheAskedModeAndLeavesNothingBehind) {
  const mode_t old_mask = ::umask(0);
  fs::path target = root_ / "tunnel.json";
  std::ofstream(target) << std::string(1000, 'o');
  ::chmod(target.c_str(), 0666);
  struct Case {
    FileAccess access;
    std::string bytes;
    mode_t mode;
  } cases[] = {
      {FileAccess::readable_by_all, "{\n  \"новое\": 1\n}", 0644},
      {FileAccess::owner_only, "", 0600},
      {FileAccess::owner_only, std::string(300000, 'x'), 0600},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(replace_file(target, c.bytes, c.access).ok());
    EXPECT_EQ(read(target), c.bytes);
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(names(), std::vector<std::string>{"tunnel.json"});
  }
  ::umask(old_mask);

  // A link at the target is replaced itself; what it pointed at is never written.
  std::ofstream(root_ / "victim") << "keep";
  fs::remove(target);
  fs::create_symlink(root_ / "victim", target);
  ASSERT_TRUE(replace_file(target, "mine", FileAccess::owner_only).ok());
  EXPECT_EQ(read(root_ / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read(target), "mine");
}

TEST_F(FileReplacementTest, FailuresKeepTheTargetAndRemoveTheTemporaryFile) {
  fs::path target = root_ / "device.json";
  fs::create_directories(target / "inside");  // a folder with content cannot be renamed over
  auto s = replace_file(target, "x", FileAccess::owner_only);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_code(s.error()), EISDIR);
  EXPECT_EQ(names(), std::vector<std::string>{"device.json"});

  s = replace_file(root_ / "missing" / "f", "x", FileAccess::owner_only);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(os_error_code(s.error()), ENOENT);

  // Dropped before commit: nothing changes.
  fs::remove_all(target);
  std::ofstream(target) << "old";
  {
    auto r = FileReplacement::begin(target, FileAccess::owner_only);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->write("half").ok());
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"device.json"});
}

TEST_F(FileReplacementTest, CommitIfAbsentNeverReplaces) {
  fs::path target = root_ / "user.key";
  auto first = FileReplacement::begin(target, FileAccess::owner_only);
  auto second = FileReplacement::begin(target, FileAccess::owner_only);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->write("first").ok());
  ASSERT_TRUE(second->write("second").ok());
  ASSERT_TRUE(first->commit_if_absent().ok());
  auto lost = second->commit_if_absent();
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(os_error_code(lost.error()), EEXIST);
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"user.key"});
}

// Forked writers and readers at once: every read sees one writer's content whole, never a missing
// or short file, and when all are done the file holds the last writer's content.
TEST_F(FileReplacementTest, ManyProcessesAtOnceNeverShowHalfAFile) {
  fs::path target = root_ / "record";
  auto content = [](int writer, int round) {
    return std::string(4096 + writer * 7, static_cast<char>('a' + writer % 26)) + ":" +
           std::to_string(writer) + ":" + std::to_string(round);
  };
  ASSERT_TRUE(replace_file(target, content(0, 0), FileAccess::owner_only).ok());
  constexpr int kWriters = 24, kReaders = 8, kRounds = 40;
  auto statuses = run_in_children(kWriters + kReaders, [&](int i) {
    if (i < kWriters) {
      for (int r = 1; r <= kRounds; ++r) {
        if (!replace_file(target, content(i + 1, r), FileAccess::owner_only)) return 3;
      }
      return 0;
    }
    for (int n = 0; n < 400; ++n) {
      auto text = read_whole_file(target);
      if (!text) return 4;  // missing
      size_t colon = text->find(':');
      if (colon == std::string::npos) return 5;  // half written
      int writer = std::stoi(text->substr(colon + 1));
      int round = std::stoi(text->substr(text->find(':', colon + 1) + 1));
      if (*text != content(writer, round)) return 5;
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(kWriters + kReaders, 0));
  // The last writer to rename won, with its last round.
  std::string last = read(target);
  size_t colon = last.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(last, content(std::stoi(last.substr(colon + 1)), kRounds));
  EXPECT_EQ(names(), std::vector<std::string>{"record"});
}

}  // namespace
}  // namespace mirvel::platform

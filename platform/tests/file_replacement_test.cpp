#include "platform/backend/file_replacement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/backend/whole_file.h"
#include "platform/testing/file_links.h"
#include "platform/testing/file_modes.h"
#include "platform/testing/run_at_once.h"
#include "platform/testing/scratch_dir.h"
#include "platform/testing/system_errors.h"
#include "platform/testing/under_wine.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using testing::has_mode;
using testing::access_text;

class FileReplacementTest : public ::testing::Test {
protected:
  static std::string read(const fs::path& p) {
    auto text = read_whole_file(p);
    return text ? *text : "<unreadable>";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
};

TEST_F(FileReplacementTest, ReplacesWholeWithTheAskedModeAndLeavesNothingBehind) {
  const unsigned old_mask = testing::set_umask(0);
  fs::path target = root_ / "tunnel.json";
  std::ofstream(target) << std::string(1000, 'o');
  ASSERT_TRUE(testing::set_mode(target, 0666));
  struct Case {
    FileAccess access;
    std::string bytes;
    unsigned mode;
  } cases[] = {
      {FileAccess::readable_by_all, "{\n  \"новое\": 1\n}", 0644},
      {FileAccess::owner_only, "", 0600},
      {FileAccess::owner_only, std::string(300000, 'x'), 0600},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(replace_file(target, c.bytes, c.access).ok());
    EXPECT_EQ(read(target), c.bytes);
    EXPECT_TRUE(has_mode(target, c.mode)) << access_text(target);
    EXPECT_EQ(names(), std::vector<std::string>{"tunnel.json"});
  }
  testing::set_umask(old_mask);
}

TEST_F(FileReplacementTest, ALinkAtTheTargetIsReplacedItselfAndWhatItPointsAtIsKept) {
  fs::path target = root_ / "tunnel.json";
  std::ofstream(root_ / "victim") << "keep";
  if (!testing::make_file_link(root_ / "victim", target)) GTEST_SKIP() << "no links here (wine makes none)";
  ASSERT_TRUE(replace_file(target, "mine", FileAccess::owner_only).ok());
  EXPECT_EQ(read(root_ / "victim"), "keep");
  EXPECT_FALSE(testing::is_link(target));
  EXPECT_EQ(read(target), "mine");
}

TEST_F(FileReplacementTest, FailuresKeepTheTargetAndRemoveTheTemporaryFile) {
  fs::path target = root_ / "device.json";
  fs::create_directories(target / "inside");  // a folder with content cannot be renamed over
  auto s = replace_file(target, "x", FileAccess::owner_only);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), os_error_text(testing::folder_in_the_way_code()));
  EXPECT_EQ(os_error_code(s.error()), testing::folder_in_the_way_code());
  EXPECT_EQ(names(), std::vector<std::string>{"device.json"});

  s = replace_file(root_ / "missing" / "f", "x", FileAccess::owner_only);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::not_found);

  // Dropped before commit: nothing changes.
  fs::remove_all(target);
  std::ofstream(target) << "old";
  {
    auto r = begin_file_replacement(target, FileAccess::owner_only);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->write("half").ok());
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"device.json"});
}

TEST_F(FileReplacementTest, CommitIfAbsentNeverReplaces) {
  fs::path target = root_ / "user.key";
  auto first = begin_file_replacement(target, FileAccess::owner_only);
  auto second = begin_file_replacement(target, FileAccess::owner_only);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->write("first").ok());
  ASSERT_TRUE(second->write("second").ok());
  ASSERT_TRUE(first->commit_if_absent().ok());
  auto lost = second->commit_if_absent();
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), ErrorKind::exists);
  EXPECT_EQ(read(target), "first");
  EXPECT_TRUE(has_mode(target, 0600)) << access_text(target);
  EXPECT_EQ(names(), std::vector<std::string>{"user.key"});
}

// Writers and readers at once (processes on Linux): every read sees one writer's content whole,
// never a missing or short file, and when all are done the file holds the last writer's content.
TEST_F(FileReplacementTest, ManyProcessesAtOnceNeverShowHalfAFile) {
  fs::path target = root_ / "record";
  auto content = [](int writer, int round) {
    return std::string(4096 + writer * 7, static_cast<char>('a' + writer % 26)) + ":" +
           std::to_string(writer) + ":" + std::to_string(round);
  };
  ASSERT_TRUE(replace_file(target, content(0, 0), FileAccess::owner_only).ok());
  // Wine's rename opens the target itself, so there writers at once also refuse each other and
  // wait their turn; fewer of them keep the run short.
  const int writers = testing::runs_under_wine() ? 4 : 24, readers = testing::runs_under_wine() ? 2 : 8;
  constexpr int kRounds = 40;
  auto statuses = testing::run_at_once(writers + readers, [&](int i) {
    if (i < writers) {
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
      // Where the file system renames only over a file nobody holds open (wine, older Windows),
      // readers that never let go would keep every writer out.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(writers + readers, 0));
  // The last writer to rename won, with its last round.
  std::string last = read(target);
  size_t colon = last.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(last, content(std::stoi(last.substr(colon + 1)), kRounds));
  EXPECT_EQ(names(), std::vector<std::string>{"record"});
}

}  // namespace
}  // namespace mirvel::platform

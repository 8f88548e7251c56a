// What the programs may ask about paths (Files::file_facts, Files::list_folder) and the swap of
// an installed executable, on this machine's files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/testing/file_links.h"
#include "platform/testing/file_times.h"
#include "platform/testing/read_file.h"
#include "platform/testing/scratch_root.h"

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the system's own Files against a scratch folder holding one file and one subfolder, made
// anew for each test. The tests add links, a set time or a program file to it, then compare what
// Files reports with what they put there. Members initialise in declaration order, which matters
// here: dir_ and env_ are built from root_, and files_ refers into env_.
class FileFactsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "file") << "bytes";
  }

  ScratchRoot root_;
  fs::path dir_ = root_.dir() / "work";
  std::unique_ptr<Env> env_ = make_system_env(root_.environment());
  Files& files_ = env_->files();
};

TEST_F(FileFactsTest, FactsFollowLinksAndNothingThereIsNoFailure) {
  // The chain stops at the first link that cannot be made, so one failure skips every case that
  // needs links.
  const bool links = testing::make_file_link(dir_ / "file", dir_ / "to-file") &&
                     testing::make_folder_link(dir_ / "folder", dir_ / "to-folder") &&
                     testing::make_file_link(dir_ / "gone", dir_ / "dangling");
  struct Case {
    fs::path path;
    FileKind kind;
    bool needs_links;
  };
  const Case cases[] = {
      {dir_ / "file", FileKind::file, false},
      {dir_ / "folder", FileKind::folder, false},
      {dir_ / "missing", FileKind::none, false},
      {dir_ / "missing" / "deeper", FileKind::none, false},
      {dir_ / "file" / "under-a-file", FileKind::none, false},
      {dir_ / "to-file", FileKind::file, true},
      {dir_ / "to-folder", FileKind::folder, true},
      {dir_ / "dangling", FileKind::none, true},
  };
  for (const Case& c : cases) {
    // Without this skip, to-file and to-folder would not exist and would answer none instead of
    // their targets' kinds.
    if (c.needs_links && !links) continue;  // wine makes no links
    SCOPED_TRACE(c.path.string());
    // A missing path is a successful answer of kind none, so ok() is required for every case, even
    // below a plain file.
    auto facts = files_.file_facts(c.path);
    ASSERT_TRUE(facts.ok()) << facts.error().joined();
    EXPECT_EQ(facts->kind, c.kind);
  }
}

TEST_F(FileFactsTest, FactsTellTheLastChangeByTheWallClock) {
  // The quarter second shows that fractions survive: an answer cut to whole seconds would end in
  // 000 ms instead of 250 and fail.
  const auto at = std::chrono::system_clock::from_time_t(1709622489) + 250ms;
  ASSERT_TRUE(testing::set_last_write_time(dir_ / "file", at));
  auto facts = files_.file_facts(dir_ / "file");
  ASSERT_TRUE(facts.ok()) << facts.error().joined();
  // Both sides are cut to milliseconds, since clocks and file systems keep finer digits
  // differently.
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(facts->written), std::chrono::floor<std::chrono::milliseconds>(at));
}

TEST_F(FileFactsTest, AListingNamesEachEntryWithoutFollowingLinks) {
  const bool links = testing::make_folder_link(dir_ / "folder", dir_ / "to-folder");
  auto listed = files_.list_folder(dir_);
  ASSERT_TRUE(listed.ok()) << listed.error().joined();
  std::vector<std::pair<std::string, FileKind>> seen;
  for (const FolderEntry& e : *listed) {
    // Entries carry the full path under the folder asked for, not a bare name.
    EXPECT_EQ(e.path.parent_path(), dir_);
    seen.emplace_back(e.path.filename().string(), e.kind);
  }
  // Directory order is not fixed, so the entries are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::string, FileKind>> expected = {{"file", FileKind::file}, {"folder", FileKind::folder}};
  // Appending keeps the expected list sorted, as "to-folder" comes after "folder". The kind is
  // link here, where file_facts would answer folder.
  if (links) expected.emplace_back("to-folder", FileKind::link);
  EXPECT_EQ(seen, expected);

  // Unlike file_facts, a listing treats a missing folder as an error.
  auto missing = files_.list_folder(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  EXPECT_FALSE(files_.list_folder(dir_ / "file").ok());
}

// Whatever the system does to set a running program aside, taking it back leaves the program
// where it was and no backup.
TEST_F(FileFactsTest, AnExecutableSetAsideAndTakenBackIsAsBefore) {
  const fs::path exe = dir_ / "program";
  const fs::path backup = dir_ / "program.old";
  std::ofstream(exe) << "old program";
  ASSERT_TRUE(files_.set_executable_aside(exe, backup).ok());
  // Only the backup is checked at this point; whether the program's own path still exists
  // meanwhile is left open.
  EXPECT_EQ(testing::read_file(backup), "old program");
  ASSERT_TRUE(files_.take_executable_back(exe, backup).ok());
  EXPECT_EQ(testing::read_file(exe), "old program");
  EXPECT_FALSE(fs::exists(backup));

  // The backup is gone by now, so the refusal comes from the missing program and not from a name
  // already taken.
  Status refused = files_.set_executable_aside(dir_ / "missing", backup);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace mirvel::platform

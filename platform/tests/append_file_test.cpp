#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/whole_file.h"

namespace mirvel::platform {
namespace {

class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mirvel-file-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileTest, AppendFileTruncatesAndReportsItsLength) {
  std::filesystem::path path = dir_ / "a.log";
  ASSERT_TRUE(write_whole_file(path, "old content").ok());
  auto file = AppendFile::create(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->length(), 0u);
  ASSERT_TRUE(file->write("one\n").ok());
  ASSERT_TRUE(file->write("two\n").ok());
  EXPECT_EQ(*file->length(), 8u);
  EXPECT_EQ(*read_whole_file(path), "one\ntwo\n");
}

TEST_F(FileTest, AnOlderWriterAfterTruncationLeavesNoHole) {
  // The previous run's reader may still write after the next run recreated the log.
  std::filesystem::path path = dir_ / "core.log";
  auto old_run = AppendFile::create(path);
  ASSERT_TRUE(old_run.ok());
  ASSERT_TRUE(old_run->write(std::string(100, 'o')).ok());
  auto new_run = AppendFile::create(path);
  ASSERT_TRUE(new_run.ok());
  ASSERT_TRUE(new_run->write("new\n").ok());
  ASSERT_TRUE(old_run->write("late\n").ok());
  EXPECT_EQ(*read_whole_file(path), "new\nlate\n");
}

TEST_F(FileTest, FailuresCarryTheSystemError) {
  auto file = AppendFile::create(dir_ / "missing" / "a.log");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().joined(), "No such file or directory (os error 2)");
  auto text = read_whole_file(dir_ / "nothing");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().joined(), "No such file or directory (os error 2)");
  EXPECT_FALSE(write_whole_file(dir_ / "missing" / "b", "x").ok());
}

TEST_F(FileTest, WholeFileRoundTripsBytes) {
  std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(write_whole_file(dir_ / "f", bytes).ok());
  EXPECT_EQ(*read_whole_file(dir_ / "f"), bytes);
  ASSERT_TRUE(write_whole_file(dir_ / "f", "c").ok());  // truncates
  EXPECT_EQ(*read_whole_file(dir_ / "f"), "c");
}

}  // namespace
}  // namespace mirvel::platform

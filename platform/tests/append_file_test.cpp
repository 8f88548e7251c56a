/*
 * Checks append files and the whole-file helpers against real files in a temporary folder. The
 * fixture makes that folder before each test and removes it afterwards, so the tests share no
 * files. The log tests write through an open append file and read the result back by path while
 * the handle is still open.
 */
#include "platform/backend/append_file.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/os_error.h"
#include "platform/backend/whole_file.h"

namespace mirvel::platform {
namespace {

class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's folders.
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
  auto file = create_append_file(path);
  ASSERT_TRUE(file.ok());
  // The 11 bytes of old content are gone as soon as the file is created.
  EXPECT_EQ(*file->length(), 0u);
  ASSERT_TRUE(file->write("one\n").ok());
  ASSERT_TRUE(file->write("two\n").ok());
  EXPECT_EQ(*file->length(), 8u);
  EXPECT_EQ(*read_whole_file(path), "one\ntwo\n");
}

TEST_F(FileTest, AnOlderWriterAfterTruncationLeavesNoHole) {
  // The previous run's reader may still write after the next run recreated the log.
  std::filesystem::path path = dir_ / "core.log";
  auto old_run = create_append_file(path);
  ASSERT_TRUE(old_run.ok());
  ASSERT_TRUE(old_run->write(std::string(100, 'o')).ok());
  auto new_run = create_append_file(path);
  ASSERT_TRUE(new_run.ok());
  ASSERT_TRUE(new_run->write("new\n").ok());
  // The older writer has written 100 bytes. Writing at its own offset would leave a gap from byte
  // 4 to byte 100; appending puts "late" at byte 4.
  ASSERT_TRUE(old_run->write("late\n").ok());
  EXPECT_EQ(*read_whole_file(path), "new\nlate\n");
}

TEST_F(FileTest, AnOpenLogCanBeReadRenamedAndRecreated) {
  // The desktop shows the core's log while the core writes it, and the next run rotates it.
  std::filesystem::path path = dir_ / "core.log";
  auto file = create_append_file(path);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write("one\n").ok());
  EXPECT_EQ(*read_whole_file(path), "one\n");
  std::error_code ec;
  std::filesystem::rename(path, dir_ / "core.log.old", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The open handle follows the file, not its name, so this line lands in the renamed log.
  ASSERT_TRUE(file->write("two\n").ok());
  EXPECT_EQ(*read_whole_file(dir_ / "core.log.old"), "one\ntwo\n");
  auto next = create_append_file(path);
  ASSERT_TRUE(next.ok()) << next.error().joined();
  // `file` still has the old log open here, so an open handle must not block removal either.
  EXPECT_TRUE(std::filesystem::remove(dir_ / "core.log.old", ec)) << ec.message();
}

TEST_F(FileTest, FailuresCarryTheSystemError) {
  auto file = create_append_file(dir_ / "missing" / "a.log");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(file.error().joined(), os_error_text(os_error_code(file.error())));
  auto text = read_whole_file(dir_ / "nothing");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().joined(), os_error_text(ErrorKind::not_found));
  EXPECT_FALSE(write_whole_file(dir_ / "missing" / "b", "x").ok());
}

TEST_F(FileTest, WholeFileRoundTripsBytes) {
  // The length is given because the literal holds a NUL, which would otherwise end the string
  // after "a".
  std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(write_whole_file(dir_ / "f", bytes).ok());
  EXPECT_EQ(*read_whole_file(dir_ / "f"), bytes);
  ASSERT_TRUE(write_whole_file(dir_ / "f", "c").ok());  // truncates
  EXPECT_EQ(*read_whole_file(dir_ / "f"), "c");
}

}  // namespace
}  // namespace mirvel::platform

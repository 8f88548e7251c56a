#include "platform/owner_only_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;

class OwnerOnlyFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mirvel-owner-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  fs::path root_;
};

TEST_F(OwnerOnlyFilesTest, CreatesTheFolderAndTakesAwayOthersWriteRights) {
  fs::path dir = root_ / "var" / "lib" / "mirvel";
  ASSERT_TRUE(ensure_owner_only_dir(dir).ok());
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(ensure_owner_only_dir(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(OwnerOnlyFilesTest, RefusesALinkAFileAndAFolderOfAnotherUser) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  std::ofstream(root_ / "file") << "x";
  struct Case {
    fs::path dir;
    std::string error;
  } cases[] = {
      {root_ / "link", "Operation not permitted (os error 1)"},
      {root_ / "file", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto s = ensure_owner_only_dir(c.dir);
    ASSERT_FALSE(s.ok()) << c.dir;
    EXPECT_EQ(s.error().joined(), c.error);
  }
  if (::geteuid() == 0) {
    fs::create_directories(root_ / "foreign");
    ASSERT_EQ(::chown((root_ / "foreign").c_str(), 65534, 65534), 0);
    auto s = ensure_owner_only_dir(root_ / "foreign");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().joined(), "Operation not permitted (os error 1)");
  }
}

TEST_F(OwnerOnlyFilesTest, ReplacesTheWholeFileThroughATemporaryOne) {
  fs::path target = root_ / "tunnel.json";
  std::ofstream(target) << std::string(1000, 'o');
  ASSERT_TRUE(replace_file(target, "{\n  \"новое\": 1\n}").ok());
  EXPECT_EQ(read(target), "{\n  \"новое\": 1\n}");
  EXPECT_FALSE(fs::exists(root_ / "tunnel.json.tmp"));

  // A planted link at the temporary name is not followed.
  std::ofstream(root_ / "victim") << "keep";
  fs::create_symlink(root_ / "victim", root_ / "tunnel.json.tmp");
  auto s = replace_file(target, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(read(root_ / "victim"), "keep");

  fs::remove(root_ / "tunnel.json.tmp");
  fs::remove(target);
  fs::create_directories(target / "inside");
  s = replace_file(target, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(root_ / "tunnel.json.tmp"));
}

}  // namespace
}  // namespace mirvel::platform

#include "platform/owner_only_files.h"
#include "platform/testing/read_file.h"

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
  static std::string read(const fs::path& p) { return testing::read_file(p, ""); }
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

TEST_F(OwnerOnlyFilesTest, ALooseUmaskLeavesNoNewFolderWritableByOthers) {
  for (mode_t mask : {002, 000}) {
    SCOPED_TRACE(mask);
    fs::remove_all(root_ / "var");
    const mode_t old_mask = ::umask(mask);
    Status made = ensure_owner_only_dir(root_ / "var" / "lib" / "mirvel");
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error().joined();
    for (const fs::path& p : {root_ / "var", root_ / "var" / "lib", root_ / "var" / "lib" / "mirvel"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
  }
}

TEST_F(OwnerOnlyFilesTest, RefusesALinkAFileAndAFolderOfAnotherUser) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  std::ofstream(root_ / "file") << "x";
  struct Case {
    fs::path dir;
    std::string error;
  } cases[] = {
      {root_ / "link", "папка " + (root_ / "link").string() + " - ссылка, писать в неё нельзя"},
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

TEST_F(OwnerOnlyFilesTest, PrivateFolderIsMadeOrNarrowedTo0700) {
  const mode_t old_mask = ::umask(0);  // a lax umask must not widen it
  fs::path dir = root_ / "home" / ".config" / "Mirvel";
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  struct stat st {};
  for (const fs::path& p : {root_ / "home", root_ / "home" / ".config", dir}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::umask(old_mask);

  std::ofstream(root_ / "file") << "x";
  auto s = ensure_private_dir(root_ / "file");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), "Not a directory (os error 20)");
  if (::geteuid() == 0) {
    fs::create_directories(root_ / "foreign");
    ASSERT_EQ(::chown((root_ / "foreign").c_str(), 65534, 65534), 0);
    s = ensure_private_dir(root_ / "foreign");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().joined(), "Operation not permitted (os error 1)");
  }
}

}  // namespace
}  // namespace mirvel::platform
